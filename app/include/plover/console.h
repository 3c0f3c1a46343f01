/* The text console of the hand-held's panel, as the bootloader draws its screens: 6x8 cells on
 * the 128x128 panel, 21 columns and 16 rows, drawn straight onto the panel (no copy of the
 * screen is kept, nothing scrolls). C and C++.
 *
 * A string mixes characters (0x20..0x7E; '{' and '}' are drawn as an up and a down arrow) with
 * the codes below. Every call returns with the transfer finished and SPI1 in 8-bit mode. */
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Control codes, as characters of a string ("\x02" "OK"). */
#define CON_RED "\x01"
#define CON_GREEN "\x02"
#define CON_YELLOW "\x03"
#define CON_BLUE "\x04"
#define CON_WHITE "\x07"
#define CON_NEWLINE "\x0A" /* x to 0, y down 9 pixels */
#define CON_UP "\x0B"      /* y up 8 pixels */
#define CON_CLEAR "\x0C"   /* the whole panel re-initialised and black; cursor home, white on black */
#define CON_CR "\x0D"      /* x to 0 */
#define CON_NORMAL "\x16"  /* white on black */
#define CON_INVERSE "\x17" /* black on white */
#define CON_HOME "\x1E"    /* x and y to 0 */
/* As codes for dispchar(): column n (x = 6 n, n 0..19) and row n (y = 8 n, n 0..15). */
#define CON_COLUMN(n) (0x80u + (n))
#define CON_ROW(n) (0xA0u + (n))

/* Colours, RGB565. */
#define COL_BLACK 0x0000u
#define COL_RED 0xF800u
#define COL_GREEN 0x07E0u
#define COL_YELLOW 0xFFE0u
#define COL_BLUE 0x001Fu
#define COL_WHITE 0xFFFFu

/* The cursor (top-left pixel of the next cell) and the colours of the next cell; any value may
 * be set directly. A cursor whose cell would not fit is pulled back to column or row 0. */
extern uint32_t dispx;
extern uint32_t dispy;
extern uint32_t fgcol;
extern uint32_t bgcol;

/* One character or code. */
void dispchar(uint32_t c);
/* A NUL-terminated string of characters and codes. */
void dispstring(const char* s);
/* The n low hexadecimal digits of d (n 0..8), most significant first. */
void disphex(uint32_t d, uint32_t n);
/* Two decimal digits of d (0..99). */
void dispdec(uint32_t d);

/* The 6x8 font for the codes 32..126, FONT6x8[code - 32][row]: row 0 on top, bit 7 the
 * leftmost of the six pixels (bits 7..2). */
extern const uint8_t FONT6x8[95][8];

#ifdef __cplusplus
}
#endif
