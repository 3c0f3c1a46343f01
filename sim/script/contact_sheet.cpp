#include "contact_sheet.h"

#include <cstring>
#include <string>

#include "duration.h"
#include "screen/png.h"

namespace sim::script {
namespace {

constexpr int kScale = 2, kTile = 128 * kScale, kGap = 12, kLabel = 22, kColumns = 4;
constexpr uint8_t kBackground = 0x28, kInk = 0xE0;

// A 3x5 font for the labels: digits, '.', 's' and what "x12" and "+40 more" need, one row of
// three bits a line.
struct Glyph {
    char c;
    uint8_t rows[5];
};
constexpr Glyph kGlyphs[] = {
    {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'2', {7, 1, 7, 4, 7}}, {'3', {7, 1, 3, 1, 7}},
    {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 7, 1, 7}}, {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 1, 2, 2}},
    {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 7}}, {'.', {0, 0, 0, 0, 2}}, {'s', {0, 3, 6, 1, 6}},
    {'x', {0, 5, 2, 2, 5}}, {'+', {0, 2, 7, 2, 0}}, {'m', {0, 7, 7, 5, 5}}, {'o', {0, 7, 5, 5, 7}},
    {'r', {0, 7, 4, 4, 4}}, {'e', {0, 7, 7, 4, 7}},
};

void put(RgbImage& img, int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    if (x < 0 || y < 0 || x >= img.width || y >= img.height) return;
    uint8_t* p = &img.rgb[size_t(y * img.width + x) * 3];
    p[0] = r;
    p[1] = g;
    p[2] = b;
}

// Draws `text` with each font dot as a 3x3 square; characters outside the font leave a gap.
void label(RgbImage& img, int x, int y, const std::string& text) {
    constexpr int dot = 3;
    for (char c : text) {
        for (const Glyph& g : kGlyphs) {
            if (g.c != c) continue;
            for (int row = 0; row < 5; row++)
                for (int col = 0; col < 3; col++)
                    if (g.rows[row] & (4 >> col))
                        for (int dy = 0; dy < dot; dy++)
                            for (int dx = 0; dx < dot; dx++)
                                put(img, x + col * dot + dx, y + row * dot + dy, kInk, kInk, kInk);
        }
        x += 4 * dot;
    }
}

// The picture at x0, y0, each pixel a kScale x kScale square (the tile lies inside the sheet).
void tile(RgbImage& img, int x0, int y0, const Frame& f) {
    size_t stride = size_t(img.width) * 3;
    for (int y = 0; y < 128; y++) {
        uint8_t* row = &img.rgb[size_t(y0 + y * kScale) * stride + size_t(x0) * 3];
        for (int x = 0; x < 128; x++) {
            uint8_t rgb[3];
            rgb565_to_rgb(f[size_t(y) * 128 + size_t(x)], rgb);
            for (int d = 0; d < kScale; d++) std::memcpy(row + (x * kScale + d) * 3, rgb, 3);
        }
        for (int d = 1; d < kScale; d++) std::memcpy(row + d * stride, row, size_t(kTile) * 3);
    }
}

}  // namespace

RgbImage contact_sheet(const std::vector<Screen>& screens) {
    std::vector<const Screen*> kept;
    std::vector<size_t> number;
    size_t left_out = 0;  // screens of their own without a picture
    for (size_t i = 0; i < screens.size(); i++) {
        if (screens[i].picture) {
            kept.push_back(&screens[i]);
            number.push_back(i + 1);
        } else if (screens[i].run > 0) {
            left_out++;
        }
    }
    RgbImage img;
    if (kept.empty()) return img;
    int cols = std::min<int>(kColumns, int(kept.size()));
    int rows = (int(kept.size()) + cols - 1) / cols;
    img.width = kGap + cols * (kTile + kGap);
    img.height = kGap + rows * (kTile + kLabel + kGap) + (left_out ? kLabel : 0);
    img.rgb.assign(size_t(img.width) * size_t(img.height) * 3, kBackground);
    for (size_t i = 0; i < kept.size(); i++) {
        int x = kGap + int(i % size_t(cols)) * (kTile + kGap);
        int y = kGap + int(i / size_t(cols)) * (kTile + kLabel + kGap);
        tile(img, x, y, *kept[i]->picture);
        std::string text = std::to_string(number[i]) + "  " + format_time(kept[i]->at);
        if (kept[i]->run > 1) text += "  x" + std::to_string(kept[i]->run);
        label(img, x, y + kTile + 5, text);
    }
    if (left_out) label(img, kGap, img.height - kLabel, "+" + std::to_string(left_out) + " more");
    return img;
}

}  // namespace sim::script
