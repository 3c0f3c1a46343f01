#include "hex/hex.h"

#include "board/board.h"

FSFILE* fptr;
uint8_t readbuf[512];
uint32_t hexaddr;
uint32_t hexaddrhi;
uint32_t hexlen;
uint8_t hexdata[129];

namespace {

constexpr uint32_t HEADER_DIGITS = 8;  // length, address and type
constexpr uint32_t MAX_RECORD = 128;   // data bytes of the longest record taken
constexpr uint32_t NOT_HEX = 0xFFFFFFFF;

// Decodes the record's data and checksum bytes into hexdata and returns their sum, or NOT_HEX as
// soon as one of their characters is not a hex digit.
uint32_t decode_data(uint32_t length) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i != length + 1; i++) {
        const uint32_t b = gethex(HEADER_DIGITS + 2 * i, 2);
        if (b == NOT_HEX) return NOT_HEX;
        hexdata[i] = uint8_t(b);
        sum += b;
    }
    return sum;
}

}  // namespace

uint32_t gethex(uint32_t start, uint32_t len) {
    uint32_t v = 0;
    for (const uint8_t *p = readbuf + start, *e = p + len; p != e;) {
        uint32_t c = *p++;
        uint32_t d = c - '0';
        if (d > 9) {
            d = (c | 0x20) - ('a' - 10);  // 'A'..'F' and 'a'..'f' alike
            if (d - 10 > 5) return NOT_HEX;
        }
        v = (v << 4) | d;
    }
    return v;
}

HexRec gethexrec() {
    for (;;) {
        // Everything up to the colon, line ends included, is skipped, however long it is.
        // Each character goes to readbuf[0], which the header overwrites.
        do {
            clearwdt();
            if (FSfread(readbuf, 1, 1, fptr) == 0) return hexrec_readfail;
        } while (readbuf[0] != ':');
        if (FSfread(readbuf, HEADER_DIGITS, 1, fptr) != 1) return hexrec_readfail;
        const uint32_t length = gethex(0, 2);
        const uint32_t address = gethex(2, 4);
        const uint32_t type = gethex(6, 2);
        if (length == NOT_HEX || address == NOT_HEX || type == NOT_HEX) return hexrec_baddigit;
        if (length > MAX_RECORD) return hexrec_badlen;
        // Data and checksum: at most 258 characters, which readbuf has room for after the header.
        if (FSfread(readbuf + HEADER_DIGITS, (length + 1) * 2, 1, fptr) != 1) return hexrec_readfail;
        // All the record's bytes, its checksum included, sum to 0 modulo 256.
        const uint32_t rest = decode_data(length);
        if (rest == NOT_HEX) return hexrec_baddigit;
        if (((length + (address >> 8) + address + type + rest) & 0xFF) != 0) return hexrec_badsum;
        if (type == HEXTYPE_ELA) {
            if (length != 2) return hexrec_badela;
            hexaddrhi = (uint32_t(hexdata[0]) << 8) | hexdata[1];
            continue;
        }
        if (type == HEXTYPE_SEGSTART || type == HEXTYPE_LINSTART) continue;  // no data
        hexlen = length;
        if (type != HEXTYPE_DATA && type != HEXTYPE_END) return hexrec_badtype;
        if (type == HEXTYPE_DATA && length == 0) continue;  // nothing to program
        hexaddr = (hexaddrhi << 16) | address;
        return type == HEXTYPE_END ? hexrec_end : hexrec_data;
    }
}
