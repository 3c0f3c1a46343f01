/* The panel: an SSD1351 controller with 128x128 pixels of RGB565, on SPI1 (RB14 clock, RA8
 * data, RC0 data/command select, RC1 chip select, RA10 reset). (0, 0) is the top-left pixel.
 * C and C++.
 *
 * The controller is mounted turned: its "row" range is the screen's x and its "column" range
 * the screen's y, and a window fills along x first. panel_window() hides this. */
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PANEL_WIDTH 128u
#define PANEL_HEIGHT 128u

/* One command byte (d = 0x100 + command) or data byte (d = 0x00..0xFF), framed by the chip
 * select and waited out. */
void oledcmd(uint32_t d);
/* Resets and initialises the controller and blanks the panel (as the console's clear code). */
void oled_init(void);

/* Selects the window of w x h pixels at (x, y), clipped to the panel, and starts a write: the
 * next w * h pixels sent fill it row by row from its top-left pixel. */
void panel_window(uint32_t x, uint32_t y, uint32_t w, uint32_t h);
/* Sends n pixels into the window. */
void panel_pixels(const uint16_t* pixels, uint32_t n);
/* Sends the same colour n times into the window. */
void panel_repeat(uint16_t colour, uint32_t n);
/* A filled rectangle, and one pixel. */
void panel_fill(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint16_t colour);
void panel_pixel(uint32_t x, uint32_t y, uint16_t colour);

#ifdef __cplusplus
}
#endif
