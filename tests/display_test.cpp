// The display driver and the text console, seen from the far side of the panel's pins: the
// bytes with their D/C level, the reset line, SPI1's state between calls, and the picture.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "board/board.h"
#include "cpu/native.h"
#include "display/display.h"
#include "handheld.h"
#include "pic32/spi.h"
#include "screen/text.h"
#include "support/panel_fixture.h"

using namespace sim;

namespace {

// The same pins are reached from the firmware side as port register bits: kReset is bit 10 of port
// A, which the oledcmd test sets by hand through PMADDRSET.
constexpr Pin kDC{PC, 0}, kCS{PC, 1}, kReset{PA, 10};
// oled_init sends 114 words of oledinitdata, then two bytes for each of the 128 * 128 pixels,
// which is 32768. The clear code sends the same total.
constexpr uint64_t kInitBytes = 114 + 32768;

// Tests on this fixture rely on a panel that is already initialised, with the cursor at 0,0 and
// white on black. They read the result from the picture as the panel holds it, not from the
// firmware's own variables alone.
class Console : public PanelFixture {
protected:
    // Rows are stored one after another, 128 pixels each, so (33, 17) is element 2209. Coordinates
    // are not checked; callers keep both within 0 to 127.
    uint16_t at(int x, int y) const { return pic()[size_t(y) * 128 + size_t(x)]; }
    std::vector<TextRun> text() const { return read_text(pic()); }
    struct State {
        uint32_t x, y, fg, bg;
        bool operator==(const State&) const = default;
    };
    // Snapshots the firmware's globals, so one comparison covers cursor and colours together and
    // shows a side effect on any of the four.
    static State state() { return {dispx, dispy, fgcol, bgcol}; }
    // Writes the cursor globals directly, which reaches positions that the position codes cannot,
    // such as x 33 or y 0xFFFFFFF8.
    void put(uint32_t x, uint32_t y) {
        dispx = x;
        dispy = y;
    }
};

// Labels a failing case. The longest result is "0x" with eight digits and the terminator, 11
// characters, so the buffer suffices for any 32-bit value.
std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%X", v);
    return b;
}

// The window bytes a glyph at (x, y) opens, as the panel takes them.
std::vector<Panel::Byte> window_of(const std::vector<Panel::Byte>& log, size_t from) {
    // The log must hold at least seven entries after from, since the end iterator is formed
    // without a check.
    return std::vector<Panel::Byte>(log.begin() + long(from), log.begin() + long(from) + 7);
}

}  // namespace

TEST(OledCmd, SendsBitEightAsTheDataCommandLineFramedByChipSelect) {
    Handheld hh;
    DirectFirmware fw(hh.dev);
    inithardware();
    PMADDRSET = 1u << 10;  // the controller out of reset, without its initialisation
    oledcmd(0x1AE);  // chip select comes out of the set-up low; the first byte leaves it high
    ASSERT_TRUE(hh.dev.pin(kCS));
    // Logging and tracing start only after the preparatory byte, so that byte and its edges never
    // count towards a case.
    hh.panel.log_bytes(true);
    hh.dev.trace_pin(kCS);
    struct Case {
        uint32_t word;
        uint8_t byte;
        bool command;
    };
    // Bit 8 alone picks the level and the low eight bits are the byte. 0x2F5 has bit 9 set but bit
    // 8 clear, so it goes out as data 0xF5, while 0x3FF has both and goes out as command 0xFF.
    const Case cases[] = {
        {0x175, 0x75, true}, {0x75, 0x75, false}, {0x1AF, 0xAF, true},
        {0x100, 0x00, true}, {0x2F5, 0xF5, false}, {0x3FF, 0xFF, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(hex(c.word));
        // Both records are emptied for each case, because the size checks below count the effect
        // of a single call.
        hh.panel.clear_byte_log();
        hh.dev.clear_pin_trace();
        oledcmd(c.word);
        ASSERT_EQ(hh.panel.byte_log().size(), 1u);
        EXPECT_EQ(hh.panel.byte_log()[0].value, c.byte);
        EXPECT_EQ(hh.panel.byte_log()[0].command, c.command);
        EXPECT_EQ(hh.dev.pin(kDC), !c.command) << "D/C stays at the level of the byte";
        // One low pulse of chip select around the byte, and the byte has left when the call returns.
        auto& tr = hh.dev.pin_trace();
        ASSERT_EQ(tr.size(), 2u);
        EXPECT_FALSE(tr[0].level);
        EXPECT_TRUE(tr[1].level);
        EXPECT_LE(tr[0].at, hh.panel.byte_log()[0].at);
        // Chip select may rise only once the last bit has been shifted out; raising it after
        // merely filling the SPI buffer would cut the byte short.
        EXPECT_GE(tr[1].at, hh.dev.spi1().busy_until());
        EXPECT_EQ(hh.dev.spi1().bits(), 8u);
    }
}

TEST(OledInit, PulsesResetHighLowHigh50UsApartThenSendsTheFirstCommand50UsLater) {
    Handheld hh;
    DirectFirmware fw(hh.dev);
    inithardware();
    // The line has to start low for the three edges below: the first write of a high level is then
    // a real edge. With the line already high only two edges appear, as in the clear code test.
    ASSERT_FALSE(hh.dev.pin(kReset));
    hh.dev.trace_pin(kReset);
    hh.panel.log_bytes(true);
    Cycle start = hh.dev.now();
    oled_init();
    Cycle took = hh.dev.now() - start;
    std::cout << "oled_init: " << took << " cycles = " << to_seconds(took) * 1e3 << " ms of device time\n";

    auto& tr = hh.dev.pin_trace();
    ASSERT_EQ(tr.size(), 3u);
    EXPECT_TRUE(tr[0].level);
    EXPECT_FALSE(tr[1].level);
    EXPECT_TRUE(tr[2].level);
    const Cycle us50 = from_us(50), slack = 120;  // the delay's own register accesses
    Cycle first_byte = hh.panel.byte_log().at(0).at;
    // Three gaps are measured: high before the pulse, the low pulse itself, and the wait from its
    // end to the first byte. Each has a lower bound of 50 us and a small allowance above it.
    for (auto [from, to] : {std::pair{tr[0].at, tr[1].at}, {tr[1].at, tr[2].at}, {tr[2].at, first_byte}}) {
        EXPECT_GE(to - from, us50);
        EXPECT_LE(to - from, us50 + slack);
    }
    EXPECT_TRUE(hh.panel.byte_log()[0].command);
    EXPECT_EQ(hh.panel.byte_log()[0].value, 0xFD);
    // 43.7 ms of shifting at least, and not wildly more.
    EXPECT_GT(to_seconds(took), 0.0437);
}

TEST(OledInit, SendsTheListThenBlanksEveryPixelAndHomesTheConsole) {
    Handheld hh;
    DirectFirmware fw(hh.dev);
    inithardware();
    hh.panel.log_bytes(true);
    // Values that differ from the defaults, so the checks at the end can tell that oled_init wrote
    // these variables and did not just find them right.
    dispx = 50;
    fgcol = 0x1234;
    bgcol = 0x4321;
    oled_init();
    auto& log = hh.panel.byte_log();
    ASSERT_EQ(hh.panel.bytes_received(), kInitBytes);
    ASSERT_EQ(log.size(), kInitBytes);
    int commands = 0;
    // The list uses the word format of oledcmd: bit 8 marks a command and the low eight bits are
    // the byte. With 24 commands among 114 words, the other 90 are data.
    for (size_t i = 0; i < 114; i++) {
        EXPECT_EQ(log[i].value, oledinitdata[i] & 0xFF) << i;
        EXPECT_EQ(log[i].command, oledinitdata[i] >= 0x100) << i;
        commands += log[i].command;
    }
    EXPECT_EQ(commands, 24);
    bool all_zero_data = true;
    // One flag gathers all 32768 blanking bytes, so a fault gives one failure instead of
    // thousands.
    for (size_t i = 114; i < log.size(); i++) all_zero_data &= log[i].value == 0 && !log[i].command;
    EXPECT_TRUE(all_zero_data);
    // The list takes each command with its full set of data bytes.
    EXPECT_EQ(hh.panel.unknown_commands(), 0u);
    EXPECT_EQ(hh.panel.stray_bytes(), 0u);
    EXPECT_EQ(hh.panel.truncated_commands(), 0u);
    EXPECT_EQ(hh.panel.remap(), 0x37);
    // The memory held noise after power-up; every pixel is black now, and the panel is on.
    EXPECT_TRUE(hh.panel.display_on());
    EXPECT_EQ(hh.panel.pixels_written(), 16384u);
    // The write count alone could be reached by hitting some pixels twice and others not at all;
    // counting black pixels in the picture rules that out.
    size_t black = 0;
    for (uint16_t v : hh.panel.picture()) black += v == 0;
    EXPECT_EQ(black, 16384u);
    EXPECT_EQ(dispx, 0u);
    EXPECT_EQ(dispy, 0u);
    EXPECT_EQ(fgcol, 0xFFFFu);
    EXPECT_EQ(bgcol, 0u);
    EXPECT_EQ(hh.dev.spi1().bits(), 8u);
    EXPECT_TRUE(hh.dev.pin(kCS));
}

TEST_F(Console, ClearCodeRepeatsTheResetPulseAndTheWholeList) {
    // Code 0x17 replaces the red set by 0x01 with black on white, so the clear has non-default
    // colours and a moved cursor to undo. A hex escape runs on through any following hex digits:
    // text starting with A to F would need a split literal, whereas H ends the escape.
    dispstring("\x01\x17Hello");
    ASSERT_TRUE(find_text(pic(), "Hello"));
    hh.dev.trace_pin(kReset);
    hh.panel.log_bytes(true);
    uint64_t before = hh.panel.bytes_received();
    dispchar(0x0C);
    EXPECT_EQ(hh.panel.bytes_received() - before, kInitBytes);
    auto& tr = hh.dev.pin_trace();
    ASSERT_EQ(tr.size(), 2u) << "the line was high: it goes low and high again";
    EXPECT_FALSE(tr[0].level);
    EXPECT_TRUE(tr[1].level);
    auto& log = hh.panel.byte_log();
    for (size_t i = 0; i < 114; i++) ASSERT_EQ(log[i].value, oledinitdata[i] & 0xFF) << i;
    EXPECT_TRUE(text().empty());
    EXPECT_EQ(state(), (State{0, 0, 0xFFFF, 0}));
    // Drawing a glyph shows that the restored colours are also the ones used for pixels, not only
    // the values in the variables.
    dispchar('A');
    auto t = text();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].fg, 0xFFFF);
    EXPECT_EQ(t[0].bg, 0);
}

TEST_F(Console, ColourCodesSetOnlyTheForegroundAndDrawNothing) {
    struct Case {
        uint32_t code;
        uint16_t colour;
    };
    const Case cases[] = {{0x01, 0xF800}, {0x02, 0x07E0}, {0x03, 0xFFE0}, {0x04, 0x001F}, {0x07, 0xFFFF}};
    int y = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(hex(c.code));
        // A colour none of the codes produces, so a code that did nothing would fail the state
        // check.
        fgcol = 0x1111;
        put(6, uint32_t(y));
        uint64_t bytes = hh.panel.bytes_received();
        dispchar(c.code);
        EXPECT_EQ(hh.panel.bytes_received(), bytes);
        EXPECT_EQ(state(), (State{6, uint32_t(y), c.colour, 0}));
        dispchar('W');
        auto m = find_text(pic(), "W");
        ASSERT_TRUE(m);
        EXPECT_EQ(m->fg, c.colour);
        EXPECT_EQ(m->x, 6);
        // Clearing leaves a single W for find_text in the next round. It also homes the cursor,
        // which is why each round places it again.
        dispchar(0x0C);
        y += 8;
    }
}

TEST_F(Console, VideoCodesSetBothColoursAndInverseVideoPaintsTheWholeCell) {
    dispchar(0x17);
    EXPECT_EQ(fgcol, 0u);
    EXPECT_EQ(bgcol, 0xFFFFu);
    // Neither coordinate is a multiple of the cell size, so this also shows that glyphs can start
    // at any pixel.
    put(33, 17);
    dispchar('A');
    const uint8_t* rows = FONT6x8['A' - 32];
    for (int r = 0; r < 8; r++)
        for (int c = 0; c < 6; c++) {
            // Bit 7 is the leftmost column and the six columns use bits 7 to 2. The top row of A
            // is 0x20, bit 5, so only column 2 is set: pixel (35, 17) is black and the rest of
            // that row is white.
            bool set = rows[r] & (0x80 >> c);
            ASSERT_EQ(at(33 + c, 17 + r), set ? 0x0000 : 0xFFFF) << r << "," << c;
        }
    // Nothing outside the cell.
    for (int y = 0; y < 128; y++)
        for (int x = 0; x < 128; x++)
            if (x < 33 || x > 38 || y < 17 || y > 24) ASSERT_EQ(at(x, y), 0) << x << "," << y;
    auto m = find_text(pic(), "A");
    ASSERT_TRUE(m);
    EXPECT_EQ((std::pair{m->fg, m->bg}), (std::pair<uint16_t, uint16_t>{0x0000, 0xFFFF}));
    dispchar(0x16);
    EXPECT_EQ(fgcol, 0xFFFFu);
    EXPECT_EQ(bgcol, 0u);
}

TEST_F(Console, CodesWithoutMeaningChangeNothingAndSendNothing) {
    // 0x94 and 0xB0 lie just past the last column and row codes. 0x141, 0x180 and 0x1A0 have a
    // meaningful low byte, so they show that dispchar compares the whole 32-bit value and does not
    // mask it to eight bits.
    const uint32_t codes[] = {0x00, 0x05, 0x06, 0x08, 0x09, 0x0E, 0x0F, 0x15, 0x18, 0x19, 0x1D, 0x1F,
                              0x94, 0x9F, 0xB0, 0xC5, 0xFF, 0x100, 0x141, 0x1A0, 0x180, 0xFFFFFFFF};
    fgcol = 0x0123;
    bgcol = 0x0456;
    put(42, 51);
    uint64_t bytes = hh.panel.bytes_received();
    for (uint32_t c : codes) {
        dispchar(c);
        EXPECT_EQ(state(), (State{42, 51, 0x0123, 0x0456})) << hex(c);
    }
    EXPECT_EQ(hh.panel.bytes_received(), bytes);
}

TEST_F(Console, PositionCodesMoveTheCursorWithoutCheckingIt) {
    struct Case {
        uint32_t code;
        uint32_t x0, y0;  // cursor before
        uint32_t x, y;    // after
    };
    // 0x80 + n sets x to 6n, so 0x93 gives 19 * 6 = 114; 0xA0 + n sets y to 8n, so 0xAF gives 120.
    // 0x0A returns x to 0 and adds 9 to y, even past the screen: 117, 126, 135. 0x0B subtracts 8
    // and wraps below zero, so y 0 becomes 0xFFFFFFF8. Correction is left to the next glyph.
    const Case cases[] = {
        {0x80, 50, 50, 0, 50},   {0x81, 50, 50, 6, 50},   {0x93, 50, 50, 114, 50},
        {0xA0, 50, 50, 50, 0},   {0xA1, 50, 50, 50, 8},   {0xAF, 50, 50, 50, 120},
        {0x0A, 50, 117, 0, 126}, {0x0A, 0, 126, 0, 135},  {0x0B, 50, 104, 50, 96},
        {0x0B, 7, 0, 7, 0xFFFFFFF8}, {0x0D, 99, 40, 0, 40}, {0x1E, 99, 40, 0, 0},
    };
    for (auto& c : cases) {
        put(c.x0, c.y0);
        dispchar(c.code);
        EXPECT_EQ(dispx, c.x) << hex(c.code);
        EXPECT_EQ(dispy, c.y) << hex(c.code);
    }
}

TEST_F(Console, TwoLinesOfALabelAtTheBottom) {
    // The codes put y at 120 and step up twice by 8 to 104; the new line adds 9 and gives 113. The
    // trailing space moves the cursor to 11 * 6 = 66, though the text read back ends without it.
    dispstring("\x80\xAF\x0B\x0BPress for\nBootloader ");
    auto t = text();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ((std::tuple{t[0].x, t[0].y, t[0].text}), (std::tuple{0, 104, std::string("Press for")}));
    EXPECT_EQ((std::tuple{t[1].x, t[1].y, t[1].text}), (std::tuple{0, 113, std::string("Bootloader")}));
    EXPECT_EQ(state(), (State{66, 113, 0xFFFF, 0}));
}

TEST_F(Console, ARowTakes21GlyphsAndANewLineAfterThemMovesDown9) {
    // Twenty-one glyphs of six pixels end at x 126, short of 128, so no wrap happens yet. A
    // further glyph without a new line would go to x 0 of the same row, over the first one.
    dispstring("App code bad Checksum");
    EXPECT_EQ(dispx, 126u) << "the cursor stays on its row after the 21st glyph";
    EXPECT_EQ(dispy, 0u);
    dispstring("\nCode");
    auto t = text();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ((std::tuple{t[0].x, t[0].y, t[0].text}), (std::tuple{0, 0, std::string("App code bad Checksum")}));
    EXPECT_EQ((std::tuple{t[1].x, t[1].y, t[1].text}), (std::tuple{0, 9, std::string("Code")}));
}

TEST_F(Console, GlyphsPullAnOffScreenCursorBack) {
    struct Case {
        const char* what;
        uint32_t x0, y0;  // cursor before the glyph
        int gx, gy;       // where the glyph lands
        uint32_t x, y;    // cursor after
    };
    // A glyph fits up to x 122 and y 120; a larger value of either is set to 0 before drawing, and
    // the other is kept. After drawing, x advances by 6, and only on reaching 128 does it go to 0
    // with y moving down 8. Thus 122,40 ends at 0,48, but 126,40 draws at 0,40 and ends at 6,40.
    const Case cases[] = {
        {"after a new line at y 117", 30, 126, 30, 0, 36, 0},
        {"after 0x0B at y 0", 12, 0xFFFFFFF8, 12, 0, 18, 0},
        {"last cell of the last row", 122, 120, 122, 120, 0, 0},
        {"last cell of a row", 122, 40, 122, 40, 0, 48},
        {"x 126 after 21 glyphs", 126, 40, 0, 40, 6, 40},
        {"x 123", 123, 64, 0, 64, 6, 64},
        {"x and y far out", 0x80000000, 0xFFFFFFFF, 0, 0, 6, 0},
        {"y 121", 5, 121, 5, 0, 11, 0},
    };
    hh.panel.log_bytes(true);
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The clear at the end of the previous round logged the whole initialisation, and the
        // window is read from entry 0.
        hh.panel.clear_byte_log();
        put(c.x0, c.y0);
        dispchar('H');
        // The window always lies inside the screen.
        auto w = window_of(hh.panel.byte_log(), 0);
        EXPECT_EQ(w[0].value, 0x75);
        EXPECT_EQ(w[1].value, c.gx);
        // Both ends of the window are inclusive, so a six by eight cell spans +5 and +7. The last
        // cell, at 122,120, ends at 127 in both directions.
        EXPECT_EQ(w[2].value, c.gx + 5);
        EXPECT_EQ(w[3].value, 0x15);
        EXPECT_EQ(w[4].value, c.gy);
        EXPECT_EQ(w[5].value, c.gy + 7);
        EXPECT_EQ(w[6].value, 0x5C);
        auto m = find_text(pic(), "H");
        ASSERT_TRUE(m);
        EXPECT_EQ((std::pair{m->x, m->y}), (std::pair{c.gx, c.gy}));
        EXPECT_EQ(dispx, c.x);
        EXPECT_EQ(dispy, c.y);
        dispchar(0x0C);
    }
    EXPECT_EQ(hh.panel.stray_bytes(), 0u);
}

TEST_F(Console, AGlyphIsASevenByteWindowAndOneBackToBackBurstOf48Words) {
    put(58, 17);
    hh.panel.log_bytes(true);
    hh.dev.trace_pin(kCS);
    dispchar('g');
    auto& log = hh.panel.byte_log();
    // Seven window bytes, then 6 * 8 = 48 pixels of two bytes each.
    ASSERT_EQ(log.size(), 7u + 96u);
    const bool cmd[7] = {true, false, false, true, false, false, true};
    for (int i = 0; i < 7; i++) EXPECT_EQ(log[size_t(i)].command, cmd[i]) << i;
    for (size_t i = 7; i < log.size(); i++) ASSERT_FALSE(log[i].command);
    // Eight chip-select pulses: seven single bytes and the burst.
    EXPECT_EQ(hh.dev.pin_trace().size(), 16u);
    // The buffer never ran dry: the last word ended exactly 48 word times after the first began.
    Cycle word = 16 * hh.dev.spi1().cycles_per_bit();
    EXPECT_EQ(hh.dev.spi1().busy_until() - log[7].at, 48 * word);
    // Pixels high byte first, fg for set bits.
    EXPECT_EQ(log[7].value, 0x00);
    EXPECT_EQ(at(58 + 1, 17 + 2), 0xFFFF);
    // Back to 8-bit transfers with chip select high and D/C left high.
    EXPECT_EQ(hh.dev.spi1().bits(), 8u);
    // The call must not return with the SPI still shifting, since the next oledcmd changes D/C and
    // chip select.
    EXPECT_FALSE(hh.dev.spi1().busy_until() > hh.dev.now());
    EXPECT_TRUE(hh.dev.pin(kCS));
    EXPECT_TRUE(hh.dev.pin(kDC));
}

TEST_F(Console, CodeSeventyFFirstIsABlankCellThatAdvances) {
    put(20, 20);
    dispchar(0x17);  // inverse: the blank cell shows as white
    // This is the last code that draws; 0x80 already moves the cursor.
    dispchar(0x7F);
    EXPECT_EQ(dispx, 26u);
    for (int r = 0; r < 8; r++)
        for (int c = 0; c < 6; c++) ASSERT_EQ(at(20 + c, 20 + r), 0xFFFF);
}

TEST_F(Console, DispstringStopsAtTheNulAndPassesHighBytesAsCodes) {
    // The high bytes must arrive as 0x84 and 0xA2, giving x 4 * 6 = 24 and y 2 * 8 = 16. Where
    // char is signed, plain widening would turn 0x84 into 0xFFFFFF84, a different code to
    // dispchar.
    const char s[] = "\x84\xA2Hi\0there";
    dispstring(s);
    auto t = text();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ((std::tuple{t[0].x, t[0].y, t[0].text}), (std::tuple{24, 16, std::string("Hi")}));
}

TEST_F(Console, DisphexPrintsTheLowDigitsWithLeadingZeros) {
    struct Case {
        uint32_t d, n;
        const char* out;
    };
    // n is the number of digits, taken from the low end and printed highest first: 0x12345678 with
    // n 3 gives 678. Higher digits are dropped silently.
    const Case cases[] = {
        {0x4842, 4, "4842"},       {0xABCD4842, 4, "4842"}, {0x1D008000, 8, "1D008000"},
        {0x00000ABC, 8, "00000ABC"}, {0xFFFFFFFF, 8, "FFFFFFFF"}, {0x12345678, 1, "8"},
        {0x12345678, 3, "678"},    {0x0000000F, 2, "0F"},
    };
    for (auto& c : cases) {
        put(0, 0);
        disphex(c.d, c.n);
        auto t = text();
        ASSERT_EQ(t.size(), 1u) << c.out;
        EXPECT_EQ(t[0].text, c.out);
        EXPECT_EQ(dispx, 6 * c.n);
        dispchar(0x0C);
    }
    uint64_t bytes = hh.panel.bytes_received();
    // Zero digits is a valid request that draws nothing; the cursor is still at 0 from the last
    // clear.
    disphex(0x1234, 0);
    EXPECT_EQ(hh.panel.bytes_received(), bytes);
    EXPECT_EQ(dispx, 0u);
}

TEST_F(Console, DispdecPrintsTwoCodesEvenPastNinetyNine) {
    struct Case {
        uint32_t d;
        const char* out;
    };
    // The first code is '0' plus d / 10 with no limit, the second '0' plus d % 10. For 123 the
    // tens are 12, and 0x30 + 12 is '<'; for 255 they are 25, which gives 'I'.
    const Case cases[] = {{0, "00"}, {7, "07"}, {10, "10"}, {59, "59"}, {99, "99"}, {100, ":0"}, {123, "<3"}, {255, "I5"}};
    for (auto& c : cases) {
        put(0, 0);
        dispdec(c.d);
        auto t = text();
        ASSERT_EQ(t.size(), 1u) << c.d;
        EXPECT_EQ(t[0].text, c.out) << c.d;
        EXPECT_EQ(dispx, 12u);
        dispchar(0x0C);
    }
}

TEST(Font, TheGivenGlyphsAreExact) {
    struct Case {
        int code;
        uint8_t rows[8];
    };
    // Each glyph is eight bytes, top row first. Codes 48 and 79 share one shape, and 123 and 125
    // are arrows whose 0xFC row fills all six columns.
    const Case cases[] = {
        {32, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {48, {0x70, 0x88, 0x88, 0x88, 0x88, 0x88, 0x70, 0x00}},
        {79, {0x70, 0x88, 0x88, 0x88, 0x88, 0x88, 0x70, 0x00}},
        {65, {0x20, 0x50, 0x88, 0x88, 0xF8, 0x88, 0x88, 0x00}},
        {103, {0x00, 0x00, 0x70, 0x98, 0x98, 0x68, 0x08, 0x70}},
        {123, {0x30, 0x78, 0xFC, 0x30, 0x30, 0x30, 0x30, 0x00}},
        {125, {0x30, 0x30, 0x30, 0x30, 0xFC, 0x78, 0x30, 0x00}},
    };
    for (auto& c : cases) EXPECT_EQ(std::memcmp(FONT6x8[c.code - 32], c.rows, 8), 0) << c.code;
}

// The pair check at the end visits each pair once with the lower code first, so the exception for
// '0' and 'O' is needed in one order only.
TEST(Font, GlyphsKeepToTheirFiveColumnsAndSevenRows) {
    for (int code = 32; code < 127; code++) {
        const uint8_t* g = FONT6x8[code - 32];
        bool arrow = code == '{' || code == '}';
        // strchr would also match a zero code against the terminator; the loop starts at 32, so
        // that cannot occur.
        bool descender = std::strchr(",gpqy", code) != nullptr;
        for (int r = 0; r < 8; r++) {
            EXPECT_EQ(g[r] & 0x03, 0) << code << " row " << r << ": bits 1 and 0 are never drawn";
            if (!arrow) EXPECT_EQ(g[r] & 0x04, 0) << code << " row " << r << ": the sixth column is spacing";
        }
        if (descender)
            EXPECT_NE(g[7], 0) << code;
        else
            EXPECT_EQ(g[7], 0) << code << ": the bottom row is spacing";
        bool ink = false;
        for (int r = 0; r < 8; r++) ink |= g[r] != 0;
        EXPECT_EQ(ink, code != ' ') << code;
    }
    // Distinct glyphs, but for digit zero and capital O.
    for (int a = 33; a < 127; a++)
        for (int b = a + 1; b < 127; b++)
            if (!(a == '0' && b == 'O')) EXPECT_NE(std::memcmp(FONT6x8[a - 32], FONT6x8[b - 32], 8), 0) << a << " " << b;
}

TEST_F(Console, EveryGlyphIsDrawnBitForBit) {
    // The whole font on the screen at once, 21 to a row.
    for (int code = 32; code < 127; code++) {
        int i = code - 32;
        // The cursor is set by hand for each row, because after 21 glyphs it rests at x 126 and
        // the next glyph would return to x 0 of the same row. The 95 glyphs fill four rows and 11
        // cells of a fifth.
        if (i % 21 == 0) {
            dispx = 0;
            dispy = uint32_t(i / 21 * 8);
        }
        dispchar(uint32_t(code));
    }
    // Checking starts only when all glyphs are drawn, so a glyph that spilled into an earlier
    // neighbour would be caught too.
    for (int code = 32; code < 127; code++) {
        int i = code - 32, x0 = (i % 21) * 6, y0 = (i / 21) * 8;
        for (int r = 0; r < 8; r++)
            for (int c = 0; c < 6; c++) {
                bool set = FONT6x8[i][r] & (0x80 >> c);
                ASSERT_EQ(at(x0 + c, y0 + r), set ? 0xFFFF : 0x0000) << code << " " << r << "," << c;
            }
    }
}
