#include "hex/hex.h"

#include "board/board.h"

FSFILE* fptr;
uint8_t readbuf[512];
uint32_t hexaddr;
uint32_t hexaddrhi;
uint32_t hexlen;

namespace {

constexpr uint32_t HEADER_DIGITS = 8;  // length, address and type
constexpr uint32_t MAX_RECORD = 128;   // data bytes of the longest record taken

// Whether the n characters at readbuf[start] are all hex digits.
bool all_hex(uint32_t start, uint32_t n) {
    for (uint32_t i = 0; i < n; i += 2) {
        if (gethex(start + i, 2) == 0xFFFFFFFF) return false;
    }
    return true;
}

// Sum of the bytes of the record (header, data and checksum), modulo 256: 0 for a right record.
uint32_t record_sum(uint32_t length) {
    uint32_t sum = 0;
    const uint32_t digits = HEADER_DIGITS + 2 * (length + 1);
    for (uint32_t i = 0; i < digits; i += 2) sum += gethex(i, 2);
    return sum & 0xFF;
}

}  // namespace

uint32_t gethex(uint32_t start, uint32_t len) {
    uint32_t v = 0;
    for (const uint8_t *p = readbuf + start, *e = p + len; p != e;) {
        uint32_t c = *p++;
        uint32_t d = c - '0';
        if (d > 9) {
            d = (c | 0x20) - ('a' - 10);  // 'A'..'F' and 'a'..'f' alike
            if (d - 10 > 5) return 0xFFFFFFFF;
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
        if (!all_hex(0, HEADER_DIGITS)) return hexrec_baddigit;
        const uint32_t length = gethex(0, 2);
        const uint32_t address = gethex(2, 4);
        const uint32_t type = gethex(6, 2);
        if (length > MAX_RECORD) return hexrec_badlen;
        // Data and checksum: at most 258 characters, which readbuf has room for after the header.
        const uint32_t digits = (length + 1) * 2;
        if (FSfread(readbuf + HEADER_DIGITS, digits, 1, fptr) != 1) return hexrec_readfail;
        if (!all_hex(HEADER_DIGITS, digits)) return hexrec_baddigit;
        if (record_sum(length) != 0) return hexrec_badsum;
        if (type == HEXTYPE_ELA) {
            if (length != 2) return hexrec_badela;
            hexaddrhi = gethex(HEADER_DIGITS, 4);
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
