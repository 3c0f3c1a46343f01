// Screenshots: the panel's picture as a PNG file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "parts/panel.h"

namespace sim {

// Writes the picture as 8-bit RGB, each pixel a scale x scale square (nearest neighbour, so
// the pixels stay crisp). scale is 1 to 64. On failure returns false and says why in *error.
bool write_png(const std::string& path, const Picture& pic, int scale, std::string* error);

enum class PngCompression { Small, Fast };

// Writes width x height 8-bit RGB pixels, rows top first, 3 bytes per pixel; a picture of 256
// colours at most as a palette picture (the same pixels, a third of the data). Fast: the least
// zlib effort, for large pictures written at the end of every run.
bool write_png_rgb(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb,
                   std::string* error, PngCompression compression = PngCompression::Small);

// Reads an 8-bit RGB or RGBA PNG (palette and grey pictures are converted) as 3 bytes a pixel.
bool read_png_rgb(const std::string& path, int* width, int* height, std::vector<uint8_t>* rgb, std::string* error);

// RGB565 to 8-bit RGB, the low bits filled from the high ones (0xFFFF gives 255, 255, 255).
inline void rgb565_to_rgb(uint16_t v, uint8_t out[3]) {
    uint8_t r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
    out[0] = uint8_t(r << 3 | r >> 2);
    out[1] = uint8_t(g << 2 | g >> 4);
    out[2] = uint8_t(b << 3 | b >> 2);
}

}  // namespace sim
