// Text console: control codes and 6x8 glyphs drawn straight onto the panel. It keeps no copy
// of the screen and never scrolls; a cursor off the screen is pulled back by the next glyph.
#include "board/board.h"
#include "display.h"

uint32_t dispx;
uint32_t dispy;
uint32_t fgcol;
uint32_t bgcol;

namespace {
constexpr uint32_t DC = 0x1;  // LATC: RC0, data/command select
constexpr uint32_t CS = 0x2;  // LATC: RC1, chip select
constexpr uint32_t LASTX = 122;  // last x where a whole cell fits
constexpr uint32_t LASTY = 120;

const char HEXDIGITS[] = "0123456789ABCDEF";

// Opens the cell's window at the cursor. The controller's rows run along the screen's x, its
// columns along y, and the window fills along x first.
void glyphwindow() {
    oledcmd(0x175);
    oledcmd(dispx);
    oledcmd(dispx + 5);
    oledcmd(0x115);
    oledcmd(dispy);
    oledcmd(dispy + 7);
    oledcmd(0x15C);
}

// Sends the 48 pixel words of one cell as one 16-bit burst, keeping the transmit buffer full.
void glyphpixels(const uint8_t* rows) {
    SPI1CONSET = SPI_MODE16;
    LATCSET = DC;
    LATCCLR = CS;
    uint32_t fg = fgcol;
    uint32_t bg = bgcol;
    for (uint32_t row = 0; row < 8; row++) {
        uint32_t bits = rows[row];
        for (uint32_t mask = 0x80; mask >= 0x04; mask >>= 1) {
            while (SPI1STAT & SPITBF) {
            }
            SPI1BUF = (bits & mask) ? fg : bg;
        }
    }
    while (SPI1STAT & SPIBUSY) {
    }
    SPI1CONCLR = SPI_MODE16;
    LATCSET = CS;
}

void drawglyph(uint32_t c) {
    // A cursor at x 123..127 restarts the row it is on (the clamp alone gives this); one below
    // the last row, or above the top (unsigned), goes to row 0.
    if (dispx > LASTX) dispx = 0;
    if (dispy > LASTY) dispy = 0;
    glyphwindow();
    // 0x7F has no glyph of its own: it paints a blank cell, like a space.
    glyphpixels(c < 0x7F ? FONT6x8[c - 32] : FONT6x8[0]);
    if (dispx + 6 < 128) {
        dispx += 6;
    } else {
        dispx = 0;
        dispy += 8;
        if (dispy >= 128) dispy = 0;
    }
}
}  // namespace

void dispchar(uint32_t c) {
    if (c >= 0x20 && c <= 0x7F) {
        drawglyph(c);
    } else if (c >= 0x80 && c <= 0x93) {
        dispx = (c - 0x80) * 6;
    } else if (c >= 0xA0 && c <= 0xAF) {
        dispy = (c - 0xA0) * 8;
    } else {
        switch (c) {
            case 0x01: fgcol = COL_RED; break;
            case 0x02: fgcol = COL_GREEN; break;
            case 0x03: fgcol = COL_YELLOW; break;
            case 0x04: fgcol = COL_BLUE; break;
            case 0x07: fgcol = COL_WHITE; break;
            case 0x0A:
                dispx = 0;
                dispy += 9;
                break;
            case 0x0B: dispy -= 8; break;
            case 0x0C: oled_init(); break;
            case 0x0D: dispx = 0; break;
            case 0x16:
                fgcol = COL_WHITE;
                bgcol = COL_BLACK;
                break;
            case 0x17:
                fgcol = COL_BLACK;
                bgcol = COL_WHITE;
                break;
            case 0x1E:
                dispx = 0;
                dispy = 0;
                break;
            default: break;  // no meaning: ignored
        }
    }
}

void dispstring(const char* s) {
    for (; *s; s++) dispchar(static_cast<uint8_t>(*s));
}

// The n low-order hexadecimal digits of d, most significant first (n at most 8).
void disphex(uint32_t d, uint32_t n) {
    if (n == 0) return;
    d <<= (32 - 4 * n) % 32;
    for (uint32_t i = 0; i < n; i++) {
        dispchar(static_cast<uint8_t>(HEXDIGITS[d >> 28]));
        d <<= 4;
    }
}

// Two codes, '0' + d / 10 then '0' + d % 10: the two decimal digits for d up to 99.
void dispdec(uint32_t d) {
    dispchar(48 + d / 10);
    dispchar(48 + d % 10);
}
