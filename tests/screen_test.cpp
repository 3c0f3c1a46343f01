// Screen reading and screenshots, on pictures the firmware's console drew.
#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "board/board.h"
#include "cpu/native.h"
#include "display/display.h"
#include "handheld.h"
#include "screen/png.h"
#include "screen/text.h"
#include "support/panel_fixture.h"

using namespace sim;

namespace {

class Screen : public PanelFixture {
protected:
    void print_at(uint32_t x, uint32_t y, const char* s) {
        dispx = x;
        dispy = y;
        dispstring(s);
    }
};

std::string folded(std::string s) {
    for (char& c : s)
        if (c == 'O') c = '0';
    return s;
}

struct Png {
    png_uint_32 w = 0, h = 0;
    std::vector<uint8_t> rgb;
    bool ok = false;
};

Png read_png(const std::string& path) {
    Png out;
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return out;
    img.format = PNG_FORMAT_RGB;
    out.rgb.resize(PNG_IMAGE_SIZE(img));
    out.w = img.width;
    out.h = img.height;
    out.ok = png_image_finish_read(&img, nullptr, out.rgb.data(), 0, nullptr) != 0;
    return out;
}

}  // namespace

TEST_F(Screen, EveryGlyphReadsBackAsItself) {
    // Each character between neighbours that settle the zero/O reading.
    const char* lines[] = {"!\"#$%&'()*+,-./", "1023456789:;<=>?", "@ABCDEFGHIJKLMNOPQ", "RSTUVWXYZ[\\]^_`",
                           "abcdefghijklmnopq", "rstuvwxyz{|}~"};
    uint32_t y = 0;
    for (const char* l : lines) {
        print_at(0, y, l);
        y += 9;
    }
    auto t = read_text(pic());
    ASSERT_EQ(t.size(), 6u);
    for (size_t i = 0; i < 6; i++) {
        EXPECT_EQ(t[i].text, lines[i]);
        EXPECT_EQ(t[i].x, 0);
        EXPECT_EQ(t[i].y, int(9 * i));
        EXPECT_EQ(t[i].fg, 0xFFFF);
        EXPECT_EQ(t[i].bg, 0);
    }
}

TEST_F(Screen, FindsTextAtAnyPixelPositionWithItsColours) {
    // A picker row: name, date and time columns at x 58, 72 and 94, and an inverse highlight.
    print_at(0, 17, "\x17" "APP.HEX");
    print_at(58, 17, "\x16" "12");
    print_at(72, 17, "\x02" "Jan");
    print_at(94, 17, "\x07" "10:59");
    print_at(3, 31, "\x01" "odd 3");
    print_at(121, 119, "\x04" "Z");
    struct Case {
        const char* text;
        int x, y;
        uint16_t fg, bg;
    };
    const Case cases[] = {
        {"APP.HEX", 0, 17, 0x0000, 0xFFFF}, {"HEX", 24, 17, 0x0000, 0xFFFF}, {"12", 58, 17, 0xFFFF, 0},
        {"Jan", 72, 17, 0x07E0, 0},         {"10:59", 94, 17, 0xFFFF, 0},    {":59", 106, 17, 0xFFFF, 0},
        {"odd 3", 3, 31, 0xF800, 0},        {"Z", 121, 119, 0x001F, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto m = find_text(pic(), c.text);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->x, c.x);
        EXPECT_EQ(m->y, c.y);
        EXPECT_EQ(m->fg, c.fg);
        EXPECT_EQ(m->bg, c.bg);
    }
    EXPECT_FALSE(find_text(pic(), "12 Jan")) << "different columns are different runs";
    EXPECT_FALSE(find_text(pic(), "APP.HEXX"));
    EXPECT_FALSE(find_text(pic(), ""));
    EXPECT_EQ(read_text(pic()).size(), 6u);
}

TEST_F(Screen, RunsKeepInnerSpacesAndDropTrailingOnes) {
    print_at(0, 120, "\x03PROGRAM          EXIT\x07");
    print_at(12, 40, "a  b   ");
    print_at(0, 60, "\x01Red\x02Green");
    auto t = read_text(pic());
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ((std::tuple{t[0].x, t[0].y, t[0].text}), (std::tuple{12, 40, std::string("a  b")}));
    EXPECT_EQ((std::tuple{t[1].x, t[1].text, t[1].fg}), (std::tuple{0, std::string("Red"), uint16_t(0xF800)}));
    EXPECT_EQ((std::tuple{t[2].x, t[2].text, t[2].fg}), (std::tuple{18, std::string("Green"), uint16_t(0x07E0)}));
    EXPECT_EQ((std::tuple{t[3].x, t[3].y, t[3].text, t[3].fg}),
              (std::tuple{0, 120, std::string("PROGRAM          EXIT"), uint16_t(0xFFE0)}));
}

TEST_F(Screen, ZeroAndCapitalOAreReadFromTheirNeighbours) {
    const char* lines[] = {"OK 1D008000 BOOT 0", "FILE0001.HEX PROG2", "00000ABC 0F ERROR", "10:59 0. Oz"};
    uint32_t y = 0;
    for (const char* l : lines) {
        print_at(0, y, l);
        y += 9;
    }
    auto t = read_text(pic());
    ASSERT_EQ(t.size(), 4u);
    for (size_t i = 0; i < 4; i++) EXPECT_EQ(t[i].text, lines[i]);
    EXPECT_TRUE(find_text(pic(), "B00T")) << "'0' and 'O' are equal to find_text";
}

TEST_F(Screen, ShiftedLookAlikesGoToTheRealGlyph) {
    // ';' seen 4 px higher is '.', '-' seen 3 px higher is '_': the real cell has more ink, or
    // company on its line. Only a lone '_' with background under it cannot be told from a '-'.
    print_at(30, 20, ";");
    print_at(60, 40, "-");
    print_at(0, 60, "a_b");
    print_at(90, 80, "x");
    print_at(100, 80, "_");
    print_at(50, 100, "_");
    auto t = read_text(pic());
    ASSERT_EQ(t.size(), 6u);
    auto is = [&](size_t i, int x, int y, const char* text) {
        EXPECT_EQ((std::tuple{t[i].x, t[i].y, t[i].text}), (std::tuple{x, y, std::string(text)})) << i;
    };
    is(0, 30, 20, ";");
    is(1, 60, 40, "-");
    is(2, 0, 60, "a_b");
    is(3, 90, 80, "x");
    is(4, 100, 80, "_");
    is(5, 50, 103, "-");  // the lone one
}

TEST_F(Screen, RandomWordsAnywhereReadBackExactly) {
    std::mt19937 rng(4);
    const char colours[] = {0x01, 0x02, 0x03, 0x04, 0x07};
    int screens = 0, words = 0;
    for (int s = 0; s < 100; s++) {
        dispchar(0x0C);
        // Up to 15 words on lines 8 or 9 px apart, at any x; each line holds one word.
        struct Word {
            int x, y;
            std::string text;
            uint16_t fg;
        };
        std::vector<Word> drawn;
        for (int y = int(rng() % 4); y + 8 < 128; y += 8 + int(rng() % 2)) {
            int len = 1 + int(rng() % 8);
            int x = int(rng() % uint32_t(128 - 6 * len));
            std::string w;
            for (int i = 0; i < len; i++) w += char(33 + rng() % 94);
            // Underscores alone over background read as '-' 3 px lower: the picture cannot tell.
            if (w.find_first_not_of('_') == std::string::npos) w += 'x';
            bool inverse = rng() % 4 == 0;
            char colour = colours[rng() % 5];
            dispchar(inverse ? 0x17 : 0x16);
            if (!inverse) dispchar(uint8_t(colour));
            print_at(uint32_t(x), uint32_t(y), w.c_str());
            uint16_t fg = inverse ? 0 : colour == 1 ? 0xF800 : colour == 2 ? 0x07E0 : colour == 3 ? 0xFFE0 : colour == 4 ? 0x001F : 0xFFFF;
            drawn.push_back({x, y, w, fg});
        }
        auto t = read_text(pic());
        ASSERT_EQ(t.size(), drawn.size()) << "screen " << s;
        for (size_t i = 0; i < drawn.size(); i++) {
            EXPECT_EQ(folded(t[i].text), folded(drawn[i].text)) << "screen " << s;
            EXPECT_EQ(t[i].x, drawn[i].x);
            EXPECT_EQ(t[i].y, drawn[i].y);
            EXPECT_EQ(t[i].fg, drawn[i].fg);
        }
        screens++;
        words += int(drawn.size());
    }
    std::cout << screens << " screens, " << words << " words read back\n";
}

// The incremental reader, told which rows the panel wrote, reads what a full read reads, as
// words are drawn over each other anywhere, in any colour, and the screen is cleared.
TEST_F(Screen, ReadingOnlyTheChangedRowsGivesTheFullReading) {
    std::mt19937 rng(7);
    TextReader reader;
    const uint16_t colours[] = {COL_WHITE, COL_BLACK, COL_RED, COL_YELLOW, 0x07E0};
    auto same = [](const std::vector<TextRun>& a, const std::vector<TextRun>& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); i++)
            if (a[i].x != b[i].x || a[i].y != b[i].y || a[i].fg != b[i].fg || a[i].bg != b[i].bg || a[i].text != b[i].text)
                return false;
        return true;
    };
    hh.panel.take_changed_rows();
    reader.read(pic(), Panel::Rows().set());
    for (int step = 0; step < 300; step++) {
        if (step % 97 == 96) {
            dispstring("\x0C");
        } else {
            fgcol = colours[rng() % 5];
            bgcol = colours[rng() % 5];
            std::string word;
            for (int n = 1 + int(rng() % 8); n > 0; n--) word += char('0' + rng() % 43);
            print_at(rng() % 100, rng() % 120, word.c_str());
        }
        const std::vector<TextRun>& got = reader.read(pic(), hh.panel.take_changed_rows());
        ASSERT_TRUE(same(got, read_text(pic()))) << "step " << step;
    }
}

TEST_F(Screen, ReadsAFullScreenAndABlackOneAndPrintsTheTimeTaken) {
    for (int i = 0; i < 16 * 21; i++) {
        if (i % 21 == 0) {
            dispx = 0;
            dispy = uint32_t(i / 21 * 8);
        }
        dispchar(uint32_t(33 + (i * 7) % 94));
    }
    const Picture& full = pic();
    Picture black{};
    for (const Picture* p : {&full, static_cast<const Picture*>(&black)}) {
        auto t0 = std::chrono::steady_clock::now();
        size_t runs = 0;
        const int n = 50;
        for (int i = 0; i < n; i++) runs += read_text(*p).size();
        double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
        std::cout << (p == &black ? "black screen: " : "16 full rows: ") << us << " us per read_text, "
                  << runs / n << " runs\n";
        EXPECT_EQ(runs / n, p == &black ? 0u : 16u);
    }
}

TEST_F(Screen, PngHasTheScreenSizeAndCrispScaledPixels) {
    print_at(0, 0, "\x01" "A");
    std::string dir = ::testing::TempDir();
    for (int scale : {1, 4}) {
        SCOPED_TRACE(scale);
        std::string path = dir + "/plover_screen_" + std::to_string(scale) + ".png";
        std::string err;
        ASSERT_TRUE(write_png(path, pic(), scale, &err)) << err;
        Png png = read_png(path);
        ASSERT_TRUE(png.ok);
        EXPECT_EQ(png.w, png_uint_32(128 * scale));
        EXPECT_EQ(png.h, png_uint_32(128 * scale));
        // 'A' row 0 is 0x20: pixel (2, 0) red, (1, 0) black; every scaled pixel a full square.
        for (int sy = 0; sy < scale; sy++)
            for (int sx = 0; sx < scale; sx++) {
                size_t red = (size_t(sy) * png.w + size_t(2 * scale + sx)) * 3;
                size_t blk = (size_t(sy) * png.w + size_t(1 * scale + sx)) * 3;
                EXPECT_EQ((std::tuple{png.rgb[red], png.rgb[red + 1], png.rgb[red + 2]}), (std::tuple{255, 0, 0}));
                EXPECT_EQ((std::tuple{png.rgb[blk], png.rgb[blk + 1], png.rgb[blk + 2]}), (std::tuple{0, 0, 0}));
            }
        std::remove(path.c_str());
    }
}

TEST(Png, ReportsFailuresInsteadOfWritingBadFiles) {
    Picture p{};
    std::string err;
    EXPECT_FALSE(write_png("/nonexistent-dir/x.png", p, 1, &err));
    EXPECT_NE(err.find("/nonexistent-dir/x.png"), std::string::npos) << err;
    err.clear();
    EXPECT_FALSE(write_png(::testing::TempDir() + "/s0.png", p, 0, &err));
    EXPECT_FALSE(err.empty());
    std::vector<uint8_t> rgb(3 * 10 * 5);
    EXPECT_FALSE(write_png_rgb(::testing::TempDir() + "/bad.png", 10, 6, rgb, &err));
    std::string path = ::testing::TempDir() + "/sheet.png";
    rgb[0] = 200;
    ASSERT_TRUE(write_png_rgb(path, 10, 5, rgb, &err)) << err;
    Png png = read_png(path);
    ASSERT_TRUE(png.ok);
    EXPECT_EQ((std::pair{png.w, png.h}), (std::pair<png_uint_32, png_uint_32>{10, 5}));
    EXPECT_EQ(png.rgb[0], 200);
    std::remove(path.c_str());
}

// A picture of up to 256 colours is written with a palette, a picture of more as RGB; either
// reads back pixel for pixel, whichever compression.
TEST(Png, WritesEveryPictureBackPixelForPixel) {
    struct Case {
        const char* what;
        int colours;
        bool palette;
    };
    for (Case c : {Case{"one colour", 1, true}, Case{"256 colours", 256, true}, Case{"257 colours", 257, false},
                   Case{"4096 colours", 4096, false}}) {
        for (PngCompression z : {PngCompression::Small, PngCompression::Fast}) {
            SCOPED_TRACE(c.what);
            int w = 67, h = 64;  // an odd width: rows not a multiple of 4 bytes
            std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
            for (size_t i = 0; i < rgb.size() / 3; i++) {
                uint32_t k = uint32_t(i % size_t(c.colours)) * 2654435761u;  // distinct colours, scattered
                rgb[i * 3] = uint8_t(k >> 24);
                rgb[i * 3 + 1] = uint8_t(k >> 16);
                rgb[i * 3 + 2] = uint8_t(i % size_t(c.colours));
            }
            std::string path = ::testing::TempDir() + "/colours.png", err;
            ASSERT_TRUE(write_png_rgb(path, w, h, rgb, &err, z)) << err;
            png_image img{};
            img.version = PNG_IMAGE_VERSION;
            ASSERT_TRUE(png_image_begin_read_from_file(&img, path.c_str()));
            EXPECT_EQ((img.format & PNG_FORMAT_FLAG_COLORMAP) != 0, c.palette);
            png_image_free(&img);
            Png png = read_png(path);
            ASSERT_TRUE(png.ok);
            EXPECT_TRUE(png.rgb == rgb);
            std::remove(path.c_str());
        }
    }
}
