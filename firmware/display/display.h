// The display: the SSD1351 panel driver and the text console drawn through it.
//
// Panel driver: oledcmd sends one 9-bit command/data word (bit 8 set: command byte, D/C low;
// clear: data byte, D/C high), framed by chip select and waited out. oled_init resets the
// controller, sends oledinitdata, blanks the whole panel memory and homes the console.
//
// Console: dispchar interprets one code (colours, cursor moves, clear, glyphs 0x20..0x7F);
// dispstring, disphex, dispdec and dispform are built on it. Every call returns with SPI1 idle in 8-bit
// mode and the panel's chip select high.
#pragma once
#include <stdint.h>

// Colours (RGB565).
inline constexpr uint32_t COL_BLACK = 0x0000;
inline constexpr uint32_t COL_RED = 0xF800;
inline constexpr uint32_t COL_GREEN = 0x07E0;
inline constexpr uint32_t COL_YELLOW = 0xFFE0;
inline constexpr uint32_t COL_BLUE = 0x001F;
inline constexpr uint32_t COL_WHITE = 0xFFFF;

// The controller's initialisation list: 0x100 + command byte, or a data byte.
inline constexpr uint32_t OLEDINITLEN = 114;
extern const uint16_t oledinitdata[OLEDINITLEN];

// 6x8 font for the codes 32..126, [code - 32][row]; row 0 on top, bit 7 the leftmost pixel.
// '{' and '}' are drawn as an up and a down arrow.
extern const uint8_t FONT6x8[95][8];

// The console's cursor (top-left pixel of the next cell) and colours.
extern uint32_t dispx;
extern uint32_t dispy;
extern uint32_t fgcol;
extern uint32_t bgcol;

void oledcmd(uint32_t d);
void oled_init();

void dispchar(uint32_t c);
void dispstring(const char* s);
void disphex(uint32_t d, uint32_t n);
void dispdec(uint32_t d);
// Draws s as dispstring does, but each code 0x05 in it draws the next of a and b as disphex
// with n digits.
void dispform(const char* s, uint32_t a, uint32_t b = 0, uint32_t n = 8);
