// SD card driver: card initialisation and single-block reads over SPI2, 8-bit words.
//
// Every exchange has ended, its byte read back, before the next call begins and before any
// call returns (the button sampling switches SPI2 off between calls). The card is deselected
// (RA0 high) after every command and transfer; the direction of RA0 belongs to the card-sense
// sampling and is never touched here.
//
// SPI2 keeps the configuration the set-up gave it (standard buffer, clock idling high); a mount
// changes its rate only. A block read switches on the enhanced (16-byte) buffers while it runs
// and off again before it returns, so that every call leaves SPI2CON as it found it.
//
// Waits: a command response comes within 8 bytes (N_CR), polled for 16; the card's start-up,
// ACMD41 and the read access time are bounded in 1 ms and 10 us steps of do_delay, which also
// clears the watchdog while it waits. Every block read clears the watchdog too, so that no walk
// over the card's data, however long, outlasts it.
#include "sdspi.h"

#include "board/board.h"

namespace {

constexpr uint32_t CKP = 1u << 6;      // SPI2CON: clock idles high
constexpr uint32_t CKE = 1u << 8;      // SPI2CON: output changes on the active-to-idle edge
constexpr uint32_t ENHBUF = 1u << 16;  // SPI2CON: 16-byte transmit and receive buffers
constexpr uint32_t SPIRBE = 1u << 5;   // SPI2STAT: receive buffer empty

constexpr uint32_t BRG_START = 63;  // 187.5 kHz while the card starts
constexpr uint32_t BRG_FAST = 0;    // 12 MHz afterwards

constexpr uint32_t CMD0 = 0;    // GO_IDLE_STATE
constexpr uint32_t CMD8 = 8;    // SEND_IF_COND
constexpr uint32_t CMD16 = 16;  // SET_BLOCKLEN
constexpr uint32_t CMD17 = 17;  // READ_SINGLE_BLOCK
constexpr uint32_t CMD41 = 41;  // SD_SEND_OP_COND (after CMD55)
constexpr uint32_t CMD55 = 55;  // APP_CMD
constexpr uint32_t CMD58 = 58;  // READ_OCR

constexpr uint32_t CMD_START = 0x40;  // first byte of a command frame: start and transmission bits
// The CRC7 byte of a frame. The card checks it only for CMD0 and CMD8 in SPI mode; every other
// command is sent with CMD8's.
constexpr uint32_t CRC_CMD0 = 0x95;
constexpr uint32_t CRC_CMD8 = 0x87;

constexpr uint32_t R1_IDLE = 0x01;
constexpr uint32_t R1_ILLEGAL = 0x04;
constexpr uint32_t R1_NONE = 0x80;  // top bit of a byte that is no R1 (the card sends 0xFF)
constexpr uint32_t NO_RESPONSE = 0xFF;
constexpr uint32_t TOKEN_START = 0xFE;

constexpr uint32_t IF_COND = 0x1AA;        // CMD8: 2.7-3.6 V, check pattern 0xAA
constexpr uint32_t IF_COND_ECHO = 0xFFF;   // the bits of R7 that echo it
constexpr uint32_t OCR_CCS = 1u << 30;     // high capacity: blocks are addressed by number
constexpr uint32_t ACMD41_HCS = 1u << 30;  // the host takes high-capacity cards

constexpr uint32_t SECTOR_BYTES = 512;
constexpr uint32_t CRC_BYTES = 2;
constexpr uint32_t BLOCK_BYTES = SECTOR_BYTES + CRC_BYTES;  // what follows the start token

constexpr uint32_t RESPONSE_POLLS = 16;    // bytes; a card answers within 8
constexpr uint32_t CMD0_TRIES = 10;
constexpr uint32_t READY_STEPS = 500;      // 1 ms steps for ACMD41 (each try adds ~0.8 ms)
constexpr uint32_t TOKEN_FAST_POLLS = 256; // bytes polled at once for the start token (~170 us)
constexpr uint32_t TOKEN_STEPS = 10000;    // then 10 us steps: 100 ms
constexpr uint32_t AHEAD = 16;             // bytes of a block read in flight: the buffer's depth
constexpr uint32_t READ_TRIES = 3;         // reads of a block whose CRC16 does not match

constexpr uint32_t MS_CYCLES = 24000;  // do_delay cycles of the 24 MHz peripheral clock
constexpr uint32_t POWER_UP_WAIT = 30 * MS_CYCLES;

// CRC16-CCITT (polynomial 0x1021, initial value 0) of each byte value, as the card sends it
// after a data block.
struct Crc16Table {
    uint16_t v[256];
};
constexpr Crc16Table make_crc16_table() {
    Crc16Table t{};
    for (uint32_t byte = 0; byte < 256; byte++) {
        uint32_t crc = byte << 8;
        for (uint32_t bit = 0; bit < 8; bit++) crc = crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1;
        t.v[byte] = uint16_t(crc);
    }
    return t;
}
constexpr Crc16Table CRC16 = make_crc16_table();

uint32_t crc16_add(uint32_t crc, uint32_t byte) { return (crc << 8 ^ CRC16.v[(crc >> 8) ^ byte]) & 0xFFFF; }

uint32_t addrshift;  // 9: the read argument is a byte address; 0: a block number (high capacity)
uint32_t trailing;   // the four bytes after the R1 of CMD8 and CMD58

// The next byte from the receive buffer, once it has come.
uint32_t received() {
    while (SPI2STAT & SPIRBE) {
    }
    return SPI2BUF & 0xFF;
}

// One byte out, the byte that came back.
uint32_t xfer(uint32_t out) {
    SPI2BUF = out;
    return received();
}

// n idle bytes (0xFF) out; the last four that came back, the first one highest.
uint32_t idle_bytes(uint32_t n) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; i++) v = v << 8 | xfer(0xFF);
    return v;
}

// Deselects the card and gives it the one extra clock byte some cards need to release DO.
void deselect() {
    LATASET = 1;
    idle_bytes(1);
}

// The commands whose R1 has four more bytes after it: R7 and R3.
bool has_trailing(uint32_t cmd) { return cmd == CMD8 || cmd == CMD58; }

// Sends a command, after one idle byte, and returns its R1 (NO_RESPONSE: none came), with the
// four bytes that follow the R1 of CMD8 and CMD58 in `trailing`. The card is deselected after
// it, except after CMD17, whose data block follows.
uint32_t command(uint32_t cmd, uint32_t arg) {
    LATACLR = 1;
    idle_bytes(1);
    xfer(CMD_START | cmd);
    for (uint32_t shift = 32; shift != 0;) {
        shift -= 8;
        xfer(arg >> shift & 0xFF);
    }
    xfer(cmd == CMD0 ? CRC_CMD0 : CRC_CMD8);
    uint32_t r = idle_bytes(1);
    for (uint32_t polls = 1; (r & R1_NONE) && polls < RESPONSE_POLLS; polls++) r = idle_bytes(1);
    if (has_trailing(cmd)) trailing = idle_bytes(4);
    if (cmd != CMD17) deselect();
    return r & R1_NONE ? NO_RESPONSE : r;
}

// The bus rate, with the clock idling high and data changing on its falling edge.
void set_clock(uint32_t brg) {
    SPI2CONCLR = SPI_ON | CKE;
    SPI2BRG = brg;
    SPI2CONSET = CKP;
    SPI2CONSET = SPI_ON;
}

// The enhanced buffers on or off; the bit may change only while the module is off.
void enhanced_buffers(bool on) {
    SPI2CONCLR = SPI_ON;
    if (on)
        SPI2CONSET = ENHBUF;
    else
        SPI2CONCLR = ENHBUF;
    SPI2CONSET = SPI_ON;
}

// Brings the card from power-up to ready for block reads.
bool card_up() {
    uint32_t tries = 1;
    while (command(CMD0, 0) != R1_IDLE) {
        if (tries == CMD0_TRIES) return false;
        tries++;
    }

    // CMD8: a version 2 card that accepts 2.7-3.6 V echoes the pattern; a version 1 card calls
    // the command illegal (and sends nothing more).
    uint32_t r = command(CMD8, IF_COND);
    uint32_t hcs = 0;
    if (r == R1_IDLE && (trailing & IF_COND_ECHO) == IF_COND)
        hcs = ACMD41_HCS;
    else if (r == NO_RESPONSE || !(r & R1_ILLEGAL))
        return false;

    for (uint32_t steps = 0;; steps++) {
        r = command(CMD55, 0);
        if (r == 0 || r == R1_IDLE) r = command(CMD41, hcs);
        if (r == 0) break;
        if (r != R1_IDLE || steps == READY_STEPS - 1) return false;
        do_delay(MS_CYCLES);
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
    uint32_t b = idle_bytes(1);
    for (uint32_t i = 1; b == 0xFF && i <= TOKEN_FAST_POLLS + TOKEN_STEPS; i++) {
        if (i > TOKEN_FAST_POLLS) do_delay(240);
        b = idle_bytes(1);
    }
    return b;
}

// The 512 data bytes and their CRC16, 16 asked for ahead: each byte taken from the receive
// buffer asks for one more, so the bus clock never waits for the processor, which works out
// the CRC meanwhile. True when the CRC16 the card sent matches the data.
bool read_data(uint8_t* buf) {
    for (uint32_t i = 0; i < AHEAD; i++) SPI2BUF = 0xFF;
    uint32_t crc = 0;
    for (uint32_t got = 0; got < SECTOR_BYTES; got++) {
        while (SPI2STAT & SPIRBE) {
        }
        uint32_t b = SPI2BUF & 0xFF;
        if (got < BLOCK_BYTES - AHEAD) SPI2BUF = 0xFF;
        buf[got] = uint8_t(b);
        crc = crc16_add(crc, b);
    }
    uint32_t sent = received() << 8;
    sent |= received();
    return sent == crc;
}

// What one try at a block read ended in.
enum ReadResult : uint32_t { READ_OK, READ_BAD_CRC, READ_FAILED };

ReadResult read_once(uint32_t arg, uint8_t* buf) {
    ReadResult r = READ_FAILED;
    if (command(CMD17, arg) == 0 && wait_token() == TOKEN_START) r = read_data(buf) ? READ_OK : READ_BAD_CRC;
    deselect();
    return r;
}

}  // namespace

bool sd_init() {
    addrshift = 9;
    LATASET = 1;
    set_clock(BRG_START);
    do_delay(POWER_UP_WAIT);
    idle_bytes(10);  // 80 clocks with the card deselected
    bool ok = card_up();
    set_clock(BRG_FAST);
    return ok;
}

bool sd_readblock(uint32_t lba, uint8_t* buf) {
    clearwdt();
    uint32_t arg = lba << addrshift;
    if (arg >> addrshift != lba) return false;  // beyond a byte address
    enhanced_buffers(true);
    ReadResult r = READ_BAD_CRC;
    for (uint32_t tries = 0; r == READ_BAD_CRC && tries < READ_TRIES; tries++) r = read_once(arg, buf);
    enhanced_buffers(false);
    return r == READ_OK;
}
