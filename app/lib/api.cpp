// The kit's C interface over the bootloader's own board and display code, which is compiled
// into the kit's library (its own copy, with its own globals; nothing is called in the
// bootloader). The firmware functions have C++ linkage; each one here has C linkage under the
// same name, for C and C++ applications alike. The globals (butstate, dispx ...) need nothing:
// variables have the same symbol in both languages.
//
// Also the panel's window and pixel operations, which the firmware keeps inside its console.
#include "board/board.h"
#include "display/display.h"

namespace kit {
extern "C" {

void readbuttons() { ::readbuttons(); }
void do_delay(uint32_t cycles) { ::do_delay(cycles); }

void oledcmd(uint32_t d) { ::oledcmd(d); }
void oled_init() { ::oled_init(); }
void dispchar(uint32_t c) { ::dispchar(c); }
void dispstring(const char* s) { ::dispstring(s); }
void disphex(uint32_t d, uint32_t n) { ::disphex(d, n); }
void dispdec(uint32_t d) { ::dispdec(d); }

}  // extern "C"
}  // namespace kit

namespace {

constexpr uint32_t DC = 1u << 0;  // LATC: RC0, data/command select (high: data)
constexpr uint32_t CS = 1u << 1;  // LATC: RC1, chip select (low: selected)
constexpr uint32_t SIZE = 128;
constexpr uint32_t CMD = 0x100;
constexpr uint32_t SETCOLUMN = 0x15, SETROW = 0x75, WRITERAM = 0x5C;

// Pixel words as one 16-bit burst, chip select low and D/C high throughout.
template <typename Next>
void send_pixels(uint32_t n, Next next) {
    if (!n) return;
    SPI1CONSET = SPI_MODE16;
    LATCSET = DC;
    LATCCLR = CS;
    while (n--) {
        while (SPI1STAT & SPITBF) {
        }
        SPI1BUF = next();
    }
    while (SPI1STAT & SPIBUSY) {
    }
    SPI1CONCLR = SPI_MODE16;
    LATCSET = CS;
}

}  // namespace

extern "C" {

void panel_window(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    if (x >= SIZE) x = SIZE - 1;
    if (y >= SIZE) y = SIZE - 1;
    uint32_t lastx = w && x + w - 1 < SIZE ? x + w - 1 : SIZE - 1;
    uint32_t lasty = h && y + h - 1 < SIZE ? y + h - 1 : SIZE - 1;
    // The controller's row range is the screen's x, its column range the screen's y.
    ::oledcmd(CMD + SETROW);
    ::oledcmd(x);
    ::oledcmd(lastx);
    ::oledcmd(CMD + SETCOLUMN);
    ::oledcmd(y);
    ::oledcmd(lasty);
    ::oledcmd(CMD + WRITERAM);
}

void panel_pixels(const uint16_t* pixels, uint32_t n) {
    send_pixels(n, [&] { return uint32_t(*pixels++); });
}

void panel_repeat(uint16_t colour, uint32_t n) {
    send_pixels(n, [&] { return uint32_t(colour); });
}

void panel_fill(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint16_t colour) {
    if (!w || !h || x >= SIZE || y >= SIZE) return;
    if (w > SIZE - x) w = SIZE - x;
    if (h > SIZE - y) h = SIZE - y;
    panel_window(x, y, w, h);
    panel_repeat(colour, w * h);
}

void panel_pixel(uint32_t x, uint32_t y, uint16_t colour) { panel_fill(x, y, 1, 1, colour); }

}  // extern "C"
