// SSD1351 driver: one framed byte at a time, and the controller's reset and initialisation.
#include "board/board.h"
#include "display.h"

namespace {
constexpr uint32_t COMMAND = 0x100;  // of a command/data word: a command byte
constexpr uint32_t DC = 0x1;        // LATC: RC0, data/command select (low: command)
constexpr uint32_t CS = 0x2;        // LATC: RC1, chip select (low: selected)
constexpr uint32_t OLEDRESET = 1u << 10;  // PMADDR: PMA10, the controller's reset (low: reset)
constexpr uint32_t RESETWAIT = 1200;      // 50 us of the 24 MHz peripheral clock
constexpr uint32_t RAMBYTES = 128 * 128 * 2;
}  // namespace

// 24 commands (0x100 + byte) with their 90 data bytes, in the order the controller takes them.
const uint16_t oledinitdata[OLEDINITLEN] = {
    0x1FD, 0x12,                    // command lock: interface unlocked
    0x1FD, 0xB1,                    // A2, B1, B3, BB, BE and C1 accessible
    0x1AE,                          // display off
    0x1B3, 0xF1,                    // clock: divide by 2, highest oscillator frequency
    0x1CA, 0x7F,                    // multiplex ratio 128
    0x1A2, 0x00,                    // display offset 0
    0x1A1, 0x00,                    // start line 0
    0x1A0, 0x37,                    // vertical increment, remaps, C-B-A, 65k colours
    0x1B5, 0x0C,                    // GPIO0 hi-Z, GPIO1 high
    0x1AB, 0x01,                    // internal VDD regulator on
    0x1B4, 0xA0, 0xB5, 0x55,        // external VSL
    0x1C1, 0xC8, 0x80, 0xC8,        // contrast of colours A, B, C
    0x1C7, 0x0F,                    // master contrast 15 of 15
    0x1B8,                          // grey-scale table GS1..GS63
    0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11,
    0x12, 0x13, 0x15, 0x17, 0x19, 0x1B, 0x1D, 0x1F, 0x21, 0x23, 0x25, 0x27, 0x2A, 0x2D, 0x30, 0x33,
    0x36, 0x39, 0x3C, 0x3F, 0x42, 0x45, 0x48, 0x4C, 0x50, 0x54, 0x58, 0x5C, 0x60, 0x64, 0x68, 0x6C,
    0x70, 0x74, 0x78, 0x7D, 0x82, 0x87, 0x8C, 0x91, 0x96, 0x9B, 0xA0, 0xA5, 0xAA, 0xAF, 0xB4,
    0x1B1, 0x32,                    // reset and pre-charge periods
    0x1B2, 0xA4, 0x00, 0x00,        // display enhancement on
    0x1BB, 0x17,                    // pre-charge voltage
    0x1B6, 0x01,                    // second pre-charge period
    0x1BE, 0x05,                    // VCOMH
    0x1A6,                          // normal display
    0x115, 0x00, 0x7F,              // columns 0..127
    0x175, 0x00, 0x7F,              // rows 0..127
    0x1AF,                          // display on
    0x15C,                          // write RAM: the blanking follows
};

// Sends one byte; returns once it has left the shift register, chip select high again.
// SPI1 must be in 8-bit mode: of d only bits 7..0 go out.
void oledcmd(uint32_t d) {
    while (SPI1STAT & SPIBUSY) {
    }
    if (d & COMMAND)
        LATCCLR = DC;
    else
        LATCSET = DC;
    LATCCLR = CS;
    SPI1BUF = d;
    while (SPI1STAT & SPIBUSY) {
    }
    LATCSET = CS;
}

// Resets and programs the controller, blanks its whole memory and homes the console. The
// display is switched on before the blanking, so the old content shows until it is overwritten.
void oled_init() {
    PMADDR = PMADDR | OLEDRESET;
    do_delay(RESETWAIT);
    PMADDR = PMADDR & ~OLEDRESET;
    do_delay(RESETWAIT);
    PMADDR = PMADDR | OLEDRESET;
    do_delay(RESETWAIT);
    for (uint32_t i = 0; i < OLEDINITLEN; i++) oledcmd(oledinitdata[i]);
    for (uint32_t i = 0; i < RAMBYTES; i++) oledcmd(0);
    dispy = 0;
    dispx = 0;
    fgcol = COL_WHITE;
    bgcol = COL_BLACK;
}
