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

// Colours of the codes 0x01..0x07 (0x05 and 0x06 have none and are not looked up).
const uint16_t CODECOLOURS[8] = {0, COL_RED, COL_GREEN, COL_YELLOW, COL_BLUE, 0, 0, COL_WHITE};
constexpr uint32_t COLOURCODES = 0x9E;  // bits 1, 2, 3, 4 and 7

// One range command of the cell's window: the command, then the range from v to v + span.
[[gnu::always_inline]] inline void windowrange(uint32_t cmd, uint32_t v, uint32_t span) {
    oledcmd(cmd);
    oledcmd(v);
    oledcmd(v + span);
}

// Draws one cell at the cursor and advances it. The window's x range goes first (the
// controller's rows run along the screen's x) and the window fills along x first. The 48
// pixel words go out as one 16-bit burst that keeps the transmit buffer full.
void drawglyph(uint32_t c) {
    // A cursor at x 123..127 restarts the row it is on (the clamp alone gives this); one below
    // the last row, or above the top (unsigned), goes to row 0.
    uint32_t x = dispx;
    uint32_t y = dispy;
    if (x > LASTX) x = 0;
    if (y > LASTY) y = 0;
    windowrange(0x175, x, 5);
    windowrange(0x115, y, 7);
    oledcmd(0x15C);
    // 0x7F has no glyph of its own: it paints a blank cell, like a space.
    const uint8_t* glyph = FONT6x8[c < 0x7F ? c - 32 : 0];
    SPI1CONSET = SPI_MODE16;
    LATCSET = DC;
    LATCCLR = CS;
    uint32_t fg = fgcol;
    uint32_t bg = bgcol;
    for (uint32_t row = 0; row < 8; row++) {
        uint32_t bits = glyph[row];
        for (uint32_t mask = 0x80; mask != 0x02; mask >>= 1) {  // bits 7..2: the six pixels of the row
            while (SPI1STAT & SPITBF) {
            }
            SPI1BUF = (bits & mask) ? fg : bg;
        }
    }
    while (SPI1STAT & SPIBUSY) {
    }
    SPI1CONCLR = SPI_MODE16;
    LATCSET = CS;
    x += 6;
    if (x >= 128) {
        x = 0;
        y += 8;
        if (y >= 128) y = 0;
    }
    dispx = x;
    dispy = y;
}

// The codes below 0x20: colours, video, cursor moves and the clear.
void control(uint32_t c) {
    if (c < 8) {
        if ((COLOURCODES >> c) & 1) fgcol = CODECOLOURS[c];
    } else if (c == 0x16 || c == 0x17) {
        bgcol = c == 0x17 ? COL_WHITE : COL_BLACK;  // inverse: black on white
        fgcol = bgcol ^ COL_WHITE;
    } else if (c == 0x0C) {
        oled_init();
    } else if (c == 0x0B) {
        dispy -= 8;
    } else if (c == 0x0A) {
        dispx = 0;
        dispy += 9;
    } else if (c == 0x0D) {
        dispx = 0;
    } else if (c == 0x1E) {
        dispx = 0;
        dispy = 0;
    }
}
}  // namespace

// Everything not listed (0x00, 0x05, 0x06, 0x08, 0x09, ..., 0x94..0x9F, 0xB0 and up) is ignored.
void dispchar(uint32_t c) {
    if (c < 0x20)
        control(c);
    else if (c < 0x80)
        drawglyph(c);
    else if (c <= 0x93)
        dispx = (c - 0x80) * 6;
    else if (c - 0xA0 < 0x10)
        dispy = (c - 0xA0) * 8;
}

// With no digits to draw, 0x05 draws nothing, as dispchar does.
void dispstring(const char* s) { dispform(s, 0, 0, 0); }

// A screen text with numbers in it: each 0x05 (a code the console ignores) stands for the next
// of a and b, drawn in n hexadecimal digits.
void dispform(const char* s, uint32_t a, uint32_t b, uint32_t n) {
    for (uint32_t c; (c = static_cast<uint8_t>(*s++)) != 0;) {
        if (c == 0x05) {
            disphex(a, n);
            a = b;
        } else {
            dispchar(c);
        }
    }
}

// The n low-order hexadecimal digits of d, most significant first (n at most 8).
void disphex(uint32_t d, uint32_t n) {
    d <<= (32 - 4 * n) % 32;
    for (; n != 0; n--) {
        dispchar(static_cast<uint8_t>(HEXDIGITS[d >> 28]));
        d <<= 4;
    }
}

// Two codes, '0' + d / 10 then '0' + d % 10: the two decimal digits for d up to 99.
void dispdec(uint32_t d) {
    dispchar(48 + d / 10);
    dispchar(48 + d % 10);
}
