#include "hex/hex.h"

FSFILE* fptr;
uint8_t readbuf[512];
uint32_t hexaddr;
uint32_t hexaddrhi;
uint32_t hexlen;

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

uint32_t gethexrec() {
    for (;;) {
        // Everything up to the colon, line ends included, is skipped.
        // Each character goes to readbuf[0], which the header overwrites.
        do {
            if (FSfread(readbuf, 1, 1, fptr) == 0) return 1;
        } while (readbuf[0] != ':');
        if (FSfread(readbuf, 8, 1, fptr) != 1) return 1;
        uint32_t length = gethex(0, 2);
        uint32_t address = gethex(2, 4);
        uint32_t type = gethex(6, 2);
        if (length > 128) return 2;
        // Data and checksum: at most 258 characters, which readbuf has room for after the header.
        if (FSfread(readbuf + 8, (length + 1) * 2, 1, fptr) != 1) return 1;
        if (type == 4) {
            hexaddrhi = gethex(8, 4);
            continue;
        }
        hexlen = length;
        if (type & 0xFE) return 3;
        hexaddr = (hexaddrhi << 16) | address;
        return 0;
    }
}
