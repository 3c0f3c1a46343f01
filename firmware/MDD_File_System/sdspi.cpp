// SD card driver: card initialisation and single-block reads over SPI2.
//
// Every exchange writes SPI2BUF, waits for SPIRBF and reads SPI2BUF, so each transfer has
// ended before the next begins and before any call returns (the button sampling switches SPI2
// off between calls). The card is deselected (RA0 high) after every command and transfer; the
// direction of RA0 belongs to the card-sense sampling and is never touched here.
//
// Waits: a command response comes within 8 bytes (N_CR), polled for 16; the card's start-up,
// ACMD41 and the read access time are bounded in 1 ms and 10 us steps of do_delay, which also
// clears the watchdog while it waits.
#include "sdspi.h"

#include "board/board.h"

namespace {

constexpr uint32_t CKP = 1u << 6;  // SPI2CON: clock idles high
constexpr uint32_t CKE = 1u << 8;  // SPI2CON: output changes on the active-to-idle edge

constexpr uint8_t CMD0 = 0;    // GO_IDLE_STATE
constexpr uint8_t CMD8 = 8;    // SEND_IF_COND
constexpr uint8_t CMD16 = 16;  // SET_BLOCKLEN
constexpr uint8_t CMD17 = 17;  // READ_SINGLE_BLOCK
constexpr uint8_t CMD41 = 41;  // SD_SEND_OP_COND (after CMD55)
constexpr uint8_t CMD55 = 55;  // APP_CMD
constexpr uint8_t CMD58 = 58;  // READ_OCR

constexpr uint8_t R1_IDLE = 0x01;
constexpr uint8_t R1_ILLEGAL = 0x04;
constexpr uint8_t TOKEN_START = 0xFE;

constexpr uint32_t OCR_CCS = 1u << 30;
constexpr uint32_t ACMD41_HCS = 1u << 30;

constexpr uint32_t RESPONSE_POLLS = 16;   // bytes; a card answers within 8
constexpr uint32_t CMD0_TRIES = 10;
constexpr uint32_t READY_STEPS = 500;     // 1 ms steps for ACMD41 (each try adds ~0.8 ms)
constexpr uint32_t TOKEN_FAST_POLLS = 64; // bytes polled at once for the start token
constexpr uint32_t TOKEN_STEPS = 10000;   // then 10 us steps: 100 ms

bool blockaddressing;  // high-capacity card: the read argument is a block number

uint8_t spi(uint8_t out) {
    SPI2BUF = out;
    while (!(SPI2STAT & SPIRBF)) {
    }
    return uint8_t(SPI2BUF);
}

void select() { LATACLR = 1; }

// Deselects the card and gives it the one extra clock byte some cards need to release DO.
void deselect() {
    LATASET = 1;
    spi(0xFF);
}

// CRC7 of a command frame's first five bytes, placed as the frame's last byte.
uint8_t crc7(const uint8_t* p, uint32_t n) {
    uint32_t crc = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t b = p[i];
        for (int bit = 0; bit < 8; bit++) {
            crc <<= 1;
            if (((b << bit) ^ crc) & 0x80) crc ^= 0x09;
        }
    }
    return uint8_t(((crc & 0x7F) << 1) | 1);
}

// Sends a command with the card selected and returns its R1 (0xFF: no answer). The card stays
// selected, so that the caller can read the rest of the response.
uint8_t command(uint8_t cmd, uint32_t arg) {
    uint8_t frame[6] = {uint8_t(0x40 | cmd), uint8_t(arg >> 24), uint8_t(arg >> 16), uint8_t(arg >> 8),
                        uint8_t(arg), 0};
    frame[5] = crc7(frame, 5);
    select();
    spi(0xFF);
    for (uint8_t b : frame) spi(b);
    for (uint32_t i = 0; i < RESPONSE_POLLS; i++) {
        uint8_t r = spi(0xFF);
        if (!(r & 0x80)) return r;
    }
    return 0xFF;
}

uint32_t read32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = (v << 8) | spi(0xFF);
    return v;
}

// A command whose whole answer is R1.
uint8_t command_r1(uint8_t cmd, uint32_t arg) {
    uint8_t r = command(cmd, arg);
    deselect();
    return r;
}

bool go_idle() {
    for (uint32_t i = 0; i < CMD0_TRIES; i++)
        if (command_r1(CMD0, 0) == R1_IDLE) return true;
    return false;
}

// CMD8: 1 for a version 2 card that accepts 2.7-3.6 V, 0 for an older card, -1 for neither.
int check_interface() {
    uint8_t r = command(CMD8, 0x1AA);
    if (r == R1_IDLE) {
        uint32_t r7 = read32();
        deselect();
        return (r7 & 0xFFF) == 0x1AA ? 1 : -1;
    }
    deselect();
    return (r != 0xFF && (r & R1_ILLEGAL)) ? 0 : -1;
}

bool wait_ready(bool v2) {
    for (uint32_t step = 0; step < READY_STEPS; step++) {
        uint8_t r = command_r1(CMD55, 0);
        if (r == 0 || r == R1_IDLE) r = command_r1(CMD41, v2 ? ACMD41_HCS : 0);
        if (r == 0) return true;
        if (r != R1_IDLE) return false;
        do_delay(24000);
    }
    return false;
}

// After CMD58: the card's capacity class decides how blocks are addressed.
bool read_capacity() {
    uint8_t r = command(CMD58, 0);
    uint32_t ocr = r == 0 ? read32() : 0;
    deselect();
    if (r != 0) return false;
    blockaddressing = (ocr & OCR_CCS) != 0;
    return true;
}

void set_clock(uint32_t brg) {
    SPI2CONCLR = SPI_ON;
    SPI2BRG = brg;
    SPI2CONSET = CKP;
    SPI2CONCLR = CKE;
    SPI2CONSET = SPI_ON;
}

// The first byte of a data block that is not 0xFF: the start token, an error token, or 0xFF
// if the card sent nothing within the access time.
uint8_t wait_token() {
    for (uint32_t i = 0; i < TOKEN_FAST_POLLS; i++) {
        uint8_t b = spi(0xFF);
        if (b != 0xFF) return b;
    }
    for (uint32_t step = 0; step < TOKEN_STEPS; step++) {
        do_delay(240);
        uint8_t b = spi(0xFF);
        if (b != 0xFF) return b;
    }
    return 0xFF;
}

}  // namespace

bool sd_init() {
    blockaddressing = false;
    LATASET = 1;
    set_clock(63);  // 187.5 kHz while the card starts
    do_delay(720000);
    for (int i = 0; i < 10; i++) spi(0xFF);  // 80 clocks with the card deselected

    bool ok = go_idle();
    int version = ok ? check_interface() : -1;
    ok = version >= 0 && wait_ready(version == 1);
    if (ok && version == 1) ok = read_capacity();
    if (ok && !blockaddressing) ok = command_r1(CMD16, 512) == 0;
    set_clock(0);  // 12 MHz
    return ok;
}

bool sd_readblock(uint32_t lba, uint8_t* buf) {
    if (!blockaddressing && lba >= (1u << 23)) return false;  // beyond a byte address
    uint32_t arg = blockaddressing ? lba : lba << 9;
    bool ok = command(CMD17, arg) == 0 && wait_token() == TOKEN_START;
    if (ok) {
        for (uint32_t i = 0; i < 512; i++) buf[i] = spi(0xFF);
        spi(0xFF);  // CRC16, not checked
        spi(0xFF);
    }
    deselect();
    return ok;
}
