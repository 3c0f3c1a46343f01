// SD card driver: card initialisation and single-block reads over SPI2, 8-bit words through
// the enhanced (16-byte) buffer.
//
// Every exchange has ended, its byte read back, before the next call begins and before any
// call returns (the button sampling switches SPI2 off between calls). The card is deselected
// (RA0 high) after every command and transfer; the direction of RA0 belongs to the card-sense
// sampling and is never touched here.
//
// Waits: a command response comes within 8 bytes (N_CR), polled for 16; the card's start-up,
// ACMD41 and the read access time are bounded in 1 ms and 10 us steps of do_delay, which also
// clears the watchdog while it waits.
#include "sdspi.h"

#include "board/board.h"

namespace {

constexpr uint32_t CKP = 1u << 6;      // SPI2CON: clock idles high
constexpr uint32_t CKE = 1u << 8;      // SPI2CON: output changes on the active-to-idle edge
constexpr uint32_t ENHBUF = 1u << 16;  // SPI2CON: 16-byte transmit and receive buffers
constexpr uint32_t SPIRBE = 1u << 5;   // SPI2STAT: receive buffer empty

constexpr uint32_t CMD0 = 0;    // GO_IDLE_STATE
constexpr uint32_t CMD8 = 8;    // SEND_IF_COND
constexpr uint32_t CMD16 = 16;  // SET_BLOCKLEN
constexpr uint32_t CMD17 = 17;  // READ_SINGLE_BLOCK
constexpr uint32_t CMD41 = 41;  // SD_SEND_OP_COND (after CMD55)
constexpr uint32_t CMD55 = 55;  // APP_CMD
constexpr uint32_t CMD58 = 58;  // READ_OCR

constexpr uint32_t R1_IDLE = 0x01;
constexpr uint32_t R1_ILLEGAL = 0x04;
constexpr uint32_t TOKEN_START = 0xFE;

constexpr uint32_t SECTOR_BYTES = 512;

constexpr uint32_t OCR_CCS = 1u << 30;
constexpr uint32_t ACMD41_HCS = 1u << 30;

constexpr uint32_t RESPONSE_POLLS = 16;    // bytes; a card answers within 8
constexpr uint32_t CMD0_TRIES = 10;
constexpr uint32_t READY_STEPS = 500;      // 1 ms steps for ACMD41 (each try adds ~0.8 ms)
constexpr uint32_t TOKEN_FAST_POLLS = 256; // bytes polled at once for the start token (~170 us)
constexpr uint32_t TOKEN_STEPS = 10000;    // then 10 us steps: 100 ms
constexpr uint32_t AHEAD = 16;             // bytes of a block read in flight: the buffer's depth

uint32_t addrshift;  // 9: the read argument is a byte address; 0: a block number (high capacity)
uint32_t trailing;         // the four bytes after the R1 of CMD8 and CMD58

constexpr uint32_t IDLE = 0xFFFFFFFF;  // for xfer: nothing but 0xFF bytes

// Exchanges n bytes: the top byte of `out` first, then the next ones, 0xFF once its four are
// out. The last four bytes that came back, the first one highest.
uint32_t xfer(uint32_t out, uint32_t n) {
    uint32_t v = 0;
    do {
        SPI2BUF = out >> 24;
        out = out << 8 | 0xFF;
        while (SPI2STAT & SPIRBE) {
        }
        v = v << 8 | (SPI2BUF & 0xFF);
    } while (--n != 0);
    return v;
}

// Deselects the card and gives it the one extra clock byte some cards need to release DO.
void deselect() {
    LATASET = 1;
    xfer(IDLE, 1);
}

// Sends a command, after one idle byte, and returns its R1 (0xFF: no answer), with the four
// bytes that follow the R1 of CMD8 and CMD58 in `trailing`. The card is deselected after it,
// except after CMD17, whose data block follows. Only CMD0 and CMD8 carry a checked CRC in SPI
// mode; the others end with CMD8's CRC byte, which the card does not check, and the stop bit.
// Of the commands sent, CMD8 and CMD58 alone have four bytes after their R1; two bits tell.
constexpr bool trailed(uint32_t cmd) { return (cmd & 9) == 8; }
static_assert(trailed(CMD8) && trailed(CMD58) && !trailed(CMD0) && !trailed(CMD16) && !trailed(CMD17) &&
              !trailed(CMD41) && !trailed(CMD55));

uint32_t command(uint32_t cmd, uint32_t arg) {
    LATACLR = 1;
    xfer(0xFF40FFFF | cmd << 16, 2);
    xfer(arg, 4);
    xfer((cmd == CMD0 ? 0x95 : 0x87) << 24, 1);
    uint32_t r, polls = RESPONSE_POLLS;
    do {
        r = xfer(IDLE, 1);
    } while ((r & 0x80) && --polls != 0);
    if (trailed(cmd)) trailing = xfer(IDLE, 4);
    if (cmd != CMD17) deselect();
    return r & 0x80 ? 0xFF : r;
}

void set_clock(uint32_t brg) {
    SPI2CONCLR = SPI_ON | CKE;
    SPI2BRG = brg;
    SPI2CONSET = CKP | ENHBUF;
    SPI2CONSET = SPI_ON;
}

// Brings the card from power-up to ready for block reads.
bool card_up() {
    uint32_t tries = CMD0_TRIES;
    while (command(CMD0, 0) != R1_IDLE)
        if (--tries == 0) return false;

    // CMD8: a version 2 card that accepts 2.7-3.6 V echoes the pattern; an older one calls
    // the command illegal (and sends nothing more).
    uint32_t r = command(CMD8, 0x1AA);
    uint32_t hcs = 0;
    if (r == R1_IDLE && (trailing & 0xFFF) == 0x1AA)
        hcs = ACMD41_HCS;
    else if ((r & (0x80 | R1_ILLEGAL)) != R1_ILLEGAL)
        return false;

    for (uint32_t steps = READY_STEPS;;) {
        r = command(CMD55, 0);
        if (r <= R1_IDLE) r = command(CMD41, hcs);
        if (r == 0) break;
        if (r != R1_IDLE || --steps == 0) return false;
        do_delay(24000);
    }

    // A version 2 card tells its capacity class, which decides how blocks are addressed.
    if (hcs) {
        if (command(CMD58, 0) != 0) return false;
        if (trailing & OCR_CCS) addrshift = 0;
    }
    return addrshift == 0 || command(CMD16, SECTOR_BYTES) == 0;
}

// The first byte of a data block that is not 0xFF: the start token, an error token, or 0xFF
// if the card sent nothing within the access time.
uint32_t wait_token() {
    for (uint32_t i = 0;; i++) {
        uint32_t b = xfer(IDLE, 1);
        if (b != 0xFF || i == TOKEN_FAST_POLLS + TOKEN_STEPS) return b;
        if (i >= TOKEN_FAST_POLLS) do_delay(240);
    }
}

// The 512 data bytes, 16 asked for ahead: each byte taken from the receive buffer asks for one
// more, so the bus clock never waits for the processor.
void read_data(uint8_t* buf) {
    uint8_t* end = buf + SECTOR_BYTES;
    uint32_t i = AHEAD;
    do {
        SPI2BUF = 0xFF;
    } while (--i != 0);
    do {
        while (SPI2STAT & SPIRBE) {
        }
        *buf++ = uint8_t(SPI2BUF);
        if (buf <= end - AHEAD) SPI2BUF = 0xFF;
    } while (buf != end);
}

}  // namespace

bool sd_init() {
    addrshift = 9;
    LATASET = 1;
    set_clock(63);  // 187.5 kHz while the card starts
    do_delay(720000);
    xfer(IDLE, 10);  // 80 clocks with the card deselected
    bool ok = card_up();
    set_clock(0);  // 12 MHz
    return ok;
}

bool sd_readblock(uint32_t lba, uint8_t* buf) {
    uint32_t arg = lba << addrshift;
    if (arg >> addrshift != lba) return false;  // beyond a byte address
    bool ok = command(CMD17, arg) == 0 && wait_token() == TOKEN_START;
    if (ok) {
        read_data(buf);
        xfer(IDLE, 2);  // CRC16, not checked
    }
    deselect();
    return ok;
}
