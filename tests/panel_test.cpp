// The SSD1351 panel model on its own: bytes with their D/C level straight into the part, the
// reset and power lines, and what the picture shows.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "handheld.h"

using namespace sim;

namespace {

constexpr Pin kDC{PC, 0}, kReset{PA, 10};

// Drives the panel's lines from the test (the pins are inputs of the chip, which is idle).
class PanelLines : public ::testing::Test {
protected:
    Handheld hh;
    Panel& p = hh.panel;
    // SPI1 stays off: the test clocks the panel as the firmware's set-up does, 6 MHz in mode 0.
    void SetUp() override {
        hh.dev.drive(kReset, true);
        p.clocking({6'000'000, 0, true});
    }
    void cmd(uint8_t c) { send(c, true); }
    void dat(std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes) send(b, false);
    }
    void send(uint8_t b, bool command, bool selected = true) {
        hh.dev.drive(kDC, !command);
        p.exchange(b, 8, selected);
    }
    void word16(uint16_t w) {
        hh.dev.drive(kDC, true);
        p.exchange(w, 16, true);
    }
    // The firmware's set-up: 0x37 orientation, a window, write RAM.
    void window(uint8_t x0, uint8_t x1, uint8_t y0, uint8_t y1) {
        cmd(0x75);
        dat({x0, x1});
        cmd(0x15);
        dat({y0, y1});
        cmd(0x5C);
    }
    void pixel(uint16_t v) { dat({uint8_t(v >> 8), uint8_t(v)}); }
    void on_37() {
        cmd(0xA0);
        dat({0x37});
        cmd(0xAF);
    }
    uint16_t at(int x, int y) const { return p.picture()[size_t(y) * 128 + size_t(x)]; }
};

}  // namespace

TEST_F(PanelLines, AWindowFillsAlongXFirstThenDownAndWrapsInsideItself) {
    on_37();
    window(10, 12, 20, 21);
    for (uint16_t v = 1; v <= 7; v++) pixel(v);
    // Six pixels fill the window; the seventh lands on its first pixel again.
    EXPECT_EQ(at(10, 20), 7);
    EXPECT_EQ(at(11, 20), 2);
    EXPECT_EQ(at(12, 20), 3);
    EXPECT_EQ(at(10, 21), 4);
    EXPECT_EQ(at(11, 21), 5);
    EXPECT_EQ(at(12, 21), 6);
    EXPECT_NE(at(13, 20), 8);
    EXPECT_EQ(p.stray_bytes(), 0u);
    EXPECT_EQ(p.pixels_written(), 7u);
}

TEST_F(PanelLines, WindowBoundsAreClippedToTheScreen) {
    on_37();
    struct Case {
        uint8_t x0, x1, y0, y1;
        int px, py;  // where the second pixel lands
    };
    const Case cases[] = {
        {126, 200, 5, 5, 127, 5},    // x end clipped to 127: two columns wide
        {200, 255, 6, 6, 127, 6},    // start clipped too: one column, the second pixel wraps onto it
        {40, 30, 7, 9, 40, 8},       // end below start: one column wide, going down
        {0, 127, 255, 255, 1, 127},  // y clipped
    };
    for (auto& c : cases) {
        window(c.x0, c.x1, c.y0, c.y1);
        pixel(0x1111);
        pixel(0x2222);
        EXPECT_EQ(at(c.px, c.py), 0x2222) << int(c.x0) << "," << int(c.y0);
    }
}

TEST_F(PanelLines, SixteenBitWordsCountAsTwoBytesHighFirst) {
    on_37();
    window(0, 127, 0, 127);
    word16(0xF800);
    word16(0x07E0);
    pixel(0x001F);
    EXPECT_EQ(at(0, 0), 0xF800);
    EXPECT_EQ(at(1, 0), 0x07E0);
    EXPECT_EQ(at(2, 0), 0x001F);
    // A command word in 16-bit mode is two command bytes.
    hh.dev.drive(kDC, false);
    uint64_t n = p.commands_received();
    p.exchange(0xAEAF, 16, true);  // off, then on again
    EXPECT_EQ(p.commands_received(), n + 2);
    EXPECT_TRUE(p.display_on());
}

TEST_F(PanelLines, OffShowsBlackAndOnShowsTheMemory) {
    cmd(0xA0);
    dat({0x37});
    window(3, 3, 4, 4);
    pixel(0xBEEF);
    EXPECT_FALSE(p.display_on());
    for (uint16_t v : p.picture()) ASSERT_EQ(v, 0);
    cmd(0xAF);
    EXPECT_EQ(at(3, 4), 0xBEEF);
    cmd(0xAE);
    EXPECT_EQ(at(3, 4), 0);
    // All on, all off, inverse, normal.
    cmd(0xAF);
    cmd(0xA5);
    EXPECT_EQ(at(3, 4), 0xFFFF);
    EXPECT_EQ(at(100, 100), 0xFFFF);
    cmd(0xA4);
    EXPECT_EQ(at(3, 4), 0);
    cmd(0xA7);
    EXPECT_EQ(at(3, 4), uint16_t(~0xBEEF));
    cmd(0xA6);
    EXPECT_EQ(at(3, 4), 0xBEEF);
}

TEST_F(PanelLines, RemapBitsChangeTheFillOrderAndMirrorTheScreen) {
    struct Case {
        uint8_t remap;
        int x1, y1;  // where the second pixel of a window at (0..1, 0..1) shows
        int x0, y0;  // and the first
    };
    const Case cases[] = {
        {0x37, 1, 0, 0, 0},      // the firmware's: along x first
        {0x36, 0, 1, 0, 0},      // horizontal increment: along y first
        {0x27, 126, 0, 127, 0},  // COM scan bit clear: x mirrored
        {0x35, 1, 127, 0, 127},  // column remap clear: y mirrored
    };
    cmd(0xAF);
    for (auto& c : cases) {
        cmd(0xA0);
        dat({c.remap});
        window(0, 1, 0, 1);
        pixel(0x1234);
        pixel(0x4321);
        EXPECT_EQ(at(c.x0, c.y0), 0x1234) << std::hex << int(c.remap);
        EXPECT_EQ(at(c.x1, c.y1), 0x4321) << std::hex << int(c.remap);
    }
    // C-B-A order clear: red and blue fields swap.
    cmd(0xA0);
    dat({0x33});
    window(0, 0, 0, 0);
    pixel(0xF800);
    EXPECT_EQ(at(0, 0), 0x001F);
}

TEST_F(PanelLines, UnknownCommandsAndBytesOutOfPlaceAreCountedAndDoNoHarm) {
    on_37();
    dat({0x11, 0x22});  // no command takes data after 0xAF
    EXPECT_EQ(p.stray_bytes(), 2u);
    cmd(0x00);
    cmd(0x41);
    cmd(0xFF);
    dat({0x33});
    EXPECT_EQ(p.unknown_commands(), 3u);
    EXPECT_EQ(p.stray_bytes(), 3u);
    // A window command cut short by the next command leaves the window as it was.
    window(5, 5, 5, 5);
    cmd(0x75);
    dat({9});
    cmd(0x5C);
    EXPECT_EQ(p.truncated_commands(), 1u);
    pixel(0x5555);
    EXPECT_EQ(at(5, 5), 0x5555);
    // Bytes while not selected never reach the part.
    uint64_t n = p.bytes_received();
    send(0xAE, true, false);
    EXPECT_EQ(p.bytes_received(), n);
    EXPECT_TRUE(p.display_on());
    // The 63 bytes of the grey-scale table are data of their command.
    cmd(0xB8);
    for (int i = 0; i < 63; i++) dat({uint8_t(i)});
    EXPECT_EQ(p.stray_bytes(), 3u);
    dat({0});
    EXPECT_EQ(p.stray_bytes(), 4u);
}

TEST_F(PanelLines, ResetTurnsTheDisplayOffAndRestoresTheRegistersButKeepsTheMemory) {
    on_37();
    window(7, 7, 8, 8);
    pixel(0xCAFE);
    hh.dev.drive(kReset, false);
    EXPECT_TRUE(p.in_reset());
    EXPECT_FALSE(p.display_on());
    EXPECT_EQ(p.remap(), 0x40);
    // In reset the controller takes nothing.
    uint64_t stray = p.stray_bytes();
    cmd(0xAF);
    EXPECT_FALSE(p.display_on());
    EXPECT_EQ(p.stray_bytes(), stray + 1);
    hh.dev.drive(kReset, true);
    on_37();
    EXPECT_EQ(at(7, 8), 0xCAFE);
}

TEST_F(PanelLines, PowerCutLosesTheMemoryAndLeavesTheDisplayOff) {
    on_37();
    window(0, 127, 0, 127);
    for (int i = 0; i < 16384; i++) pixel(0x0841);
    hh.dev.power_cut();
    EXPECT_FALSE(p.display_on());
    for (uint16_t v : p.picture()) ASSERT_EQ(v, 0);
    hh.dev.power_on();
    hh.dev.drive(kReset, true);
    on_37();
    size_t kept = 0;
    for (uint16_t v : p.picture()) kept += v == 0x0841;
    EXPECT_LT(kept, 100u) << "the memory holds power-up noise, not the old picture";
}

TEST_F(PanelLines, FrameVersionChangesWheneverThePictureDoes) {
    std::vector<std::function<void()>> steps = {
        [&] { cmd(0xA0); dat({0x37}); },
        [&] { window(1, 2, 3, 4); },
        [&] { pixel(0x1234); },  // display off: no visible change needed
        [&] { cmd(0xAF); },
        [&] { pixel(0x4321); },
        [&] { pixel(0x4321); },
        [&] { cmd(0xB3); dat({0xF1}); },
        [&] { cmd(0xA7); },
        [&] { cmd(0xA0); dat({0x27}); },
        [&] { hh.dev.drive(kReset, false); },
        [&] { hh.dev.drive(kReset, true); cmd(0xAF); },
        [&] { hh.dev.power_cut(); },
        [&] { hh.dev.power_on(); },
    };
    Picture last = p.picture();
    uint64_t version = p.frame_version();
    for (size_t i = 0; i < steps.size(); i++) {
        steps[i]();
        Picture now = p.picture();
        EXPECT_GE(p.frame_version(), version) << i;
        if (now != last) EXPECT_NE(p.frame_version(), version) << "step " << i;
        last = now;
        version = p.frame_version();
    }
}

// The rows the text reader must look at again: those a drawing changed, not those drawn again
// with the colours they had.
TEST_F(PanelLines, OnlyRowsWhosePixelsChangeCountAsChanged) {
    on_37();
    window(0, 127, 0, 127);
    for (int i = 0; i < 128 * 128; i++) pixel(0);
    p.take_changed_rows();
    window(10, 12, 20, 21);
    for (int i = 0; i < 6; i++) pixel(0);
    EXPECT_TRUE(p.take_changed_rows().none()) << "the same black again";
    window(10, 12, 20, 21);
    pixel(0);
    pixel(0);
    pixel(0);
    pixel(0xF800);  // the first pixel of the window's second row
    auto rows = p.take_changed_rows();
    EXPECT_EQ(rows.count(), 1u);
    EXPECT_TRUE(rows[21]);
    EXPECT_EQ(at(10, 21), 0xF800);
}

namespace {
// The one entry of the misuse ledger with this text, counted (0: none).
uint64_t noted(const Device& dev, const std::string& what) {
    for (auto& [key, e] : dev.misuse().entries())
        if (key.second == what) return e.count;
    return 0;
}
const char* const kLockedNote = "command ignored while the panel is locked (0xFD 0x16)";
const char* const kGuardedNote = "protected command ignored (0xFD 0xB1 not sent)";
}  // namespace

TEST_F(PanelLines, ALockedPanelTakesNothingButTheUnlock) {
    on_37();
    window(4, 4, 4, 4);
    pixel(0x1111);
    cmd(0xFD);
    dat({0x16});
    cmd(0xAE);  // display off: ignored
    window(4, 4, 4, 4);
    pixel(0x2222);
    cmd(0xFD);
    dat({0xB1});  // only 0x12 unlocks
    EXPECT_TRUE(p.locked());
    EXPECT_TRUE(p.display_on());
    EXPECT_EQ(at(4, 4), 0x1111) << "the window and the pixel after the lock are not taken";
    EXPECT_EQ(noted(hh.dev, kLockedNote), 5u) << "0xAE, 0x75, 0x15, 0x5C and 0xFD 0xB1";
    cmd(0xFD);
    dat({0x12});
    EXPECT_FALSE(p.locked());
    cmd(0xAE);
    EXPECT_FALSE(p.display_on());
    // A reset leaves the panel unlocked.
    cmd(0xFD);
    dat({0x16});
    hh.dev.drive(kReset, false);
    hh.dev.drive(kReset, true);
    EXPECT_FALSE(p.locked());
}

TEST_F(PanelLines, ProtectedCommandsNeedTheirUnlockAfterAReset) {
    on_37();
    window(0, 0, 0, 0);
    pixel(0xABCD);
    cmd(0xA2);
    dat({5});  // inaccessible after reset: the picture stays
    EXPECT_EQ(at(0, 0), 0xABCD);
    EXPECT_EQ(noted(hh.dev, kGuardedNote), 1u);
    EXPECT_EQ(p.stray_bytes(), 1u) << "its data byte has no command";
    for (uint8_t c : {0xB1, 0xB3, 0xBB, 0xBE}) {
        cmd(c);
        dat({0});
    }
    cmd(0xC1);
    dat({1, 2, 3});
    EXPECT_EQ(noted(hh.dev, kGuardedNote), 6u);
    cmd(0xFD);
    dat({0xB1});
    cmd(0xA2);
    dat({5});
    EXPECT_EQ(at(5, 0), 0xABCD) << "offset 5 moves the picture 5 along x";
    cmd(0xFD);
    dat({0xB0});
    cmd(0xA2);
    dat({0});
    EXPECT_EQ(at(5, 0), 0xABCD);
    EXPECT_EQ(noted(hh.dev, kGuardedNote), 7u);
}

// Start line and offset rotate the panel's lines, the screen's x, in the COM scan order.
TEST_F(PanelLines, StartLineAndOffsetMoveThePictureAlongTheLines) {
    struct Case {
        uint8_t remap, start, offset;
        int x;  // where RAM row 10 shows
    } cases[] = {
        {0x37, 0, 0, 10},  {0x37, 3, 0, 7},    {0x37, 0, 3, 13},      {0x37, 20, 0, 118},
        {0x37, 5, 5, 10},  {0x37, 0, 127, 9},  {0x27, 0, 0, 117},     {0x27, 3, 0, 120},
        {0x27, 0, 3, 114}, {0x27, 12, 0, 1},
    };
    cmd(0xFD);
    dat({0xB1});
    cmd(0xAF);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "re-map " << int(c.remap) << std::dec << ", start "
                                        << int(c.start) << ", offset " << int(c.offset));
        cmd(0xA1);
        dat({0});
        cmd(0xA2);
        dat({0});
        cmd(0xA0);
        dat({c.remap});
        window(0, 127, 0, 0);
        for (int r = 0; r < 128; r++) pixel(r == 10 ? 0x7777 : 0);
        cmd(0xA1);
        dat({c.start});
        cmd(0xA2);
        dat({c.offset});
        EXPECT_EQ(at(c.x, 0), 0x7777);
        int shown = 0;
        for (int x = 0; x < 128; x++) shown += at(x, 0) == 0x7777;
        EXPECT_EQ(shown, 1);
    }
}

TEST_F(PanelLines, ColourDepthSetsTheBytesOfAPixel) {
    cmd(0xAF);
    struct Case {
        uint8_t remap;
        std::vector<uint8_t> bytes;
        std::vector<uint16_t> shown;  // the pixels at (0..n, 0)
        const char* note;
    } cases[] = {
        {0x77, {0xF8, 0x00, 0x07, 0xE0}, {0xF800, 0x07E0}, nullptr},
        {0x37, {0xF8, 0x00, 0x07, 0xE0}, {0xF800, 0x07E0}, "colour depth 00 taken as 65k colours (256 under another reading)"},
        {0xB7, {0x3F, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x3F, 0x21, 0x21, 0x21}, {0xF800, 0x07E0, 0x001F, 0x8430},
         nullptr},
        {0xF7, {0x00, 0x00, 0x3F, 0x3F, 0x3F, 0x3F}, {0x001F, 0xFFFF},
         "colour depth 11 (a 16-bit interface format) taken as 262k on the serial link"},
        // The firmware's 65k words on a panel set to 262k: three bytes a pixel, the colours wrong.
        {0xB7, {0xF8, 0x00, 0x07, 0xE0, 0xF8, 0x00}, {0xE003, 0x8700}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.remap));
        hh.dev.misuse().clear();
        hh.dev.doubts().clear();
        cmd(0xA0);
        dat({c.remap});
        window(0, 127, 0, 0);
        for (uint8_t b : c.bytes) dat({b});
        for (size_t i = 0; i < c.shown.size(); i++) EXPECT_EQ(at(int(i), 0), c.shown[i]) << i;
        EXPECT_TRUE(hh.dev.misuse().entries().empty()) << "a depth is a reading, not a misuse";
        EXPECT_EQ(hh.dev.doubts().entries().size(), c.note ? 1u : 0u);
        for (auto& [key, e] : hh.dev.doubts().entries()) EXPECT_EQ(key.second, c.note);
    }
    // 16-bit words at 262k go as two bytes each.
    cmd(0xA0);
    dat({0xB7});
    window(0, 127, 0, 0);
    uint64_t pixels = p.pixels_written();
    for (uint16_t w : {0x3F00, 0x0000, 0x3F00}) word16(w);
    EXPECT_EQ(p.pixels_written(), pixels + 2);
    EXPECT_EQ(at(0, 0), 0xF800);
    EXPECT_EQ(at(1, 0), 0x07E0);
}

// The link takes modes 0 and 3 at up to 20 MHz; anything else is noted, and the panel takes
// each word one bit late (0xAF, display on, becomes 0x57, no command), or nothing at all
// without a master driving the clock.
TEST_F(PanelLines, TakesItsBytesOnlyAtItsClockAndModes) {
    struct Case {
        SpiClocking bus;
        const char* note;  // nullptr: taken as sent
    } cases[] = {
        {{6'000'000, 0, true}, nullptr},
        {{20'000'000, 0, true}, nullptr},
        {{20'000'001, 0, true}, "word clocked above 20 MHz"},
        {{6'000'000, 1, true}, "word in SPI mode 1 or 2 (the panel takes modes 0 and 3)"},
        {{6'000'000, 2, true}, "word in SPI mode 1 or 2 (the panel takes modes 0 and 3)"},
        {{6'000'000, 0, false}, "word clocked by a module that is not master (no clock on the bus)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bus.sck_hz << " Hz, mode " << int(c.bus.mode));
        hh.dev.misuse().clear();
        p.clocking({6'000'000, 0, true});
        cmd(0xAE);
        p.clocking(c.bus);
        uint64_t bytes = p.bytes_received(), unknown = p.unknown_commands();
        cmd(0xAF);
        EXPECT_EQ(p.display_on(), c.note == nullptr);
        if (!c.note) {
            EXPECT_TRUE(hh.dev.misuse().entries().empty());
            continue;
        }
        EXPECT_EQ(noted(hh.dev, c.note), 1u);
        EXPECT_EQ(p.bytes_received(), bytes + (c.bus.master ? 1 : 0));
        EXPECT_EQ(p.unknown_commands(), unknown + (c.bus.master ? 1 : 0)) << "0x57 is no command";
    }
    // Mode 3 samples on the rising edge as mode 0 does: taken, and counted as a reading in doubt,
    // as the reference gives mode 0 alone.
    hh.dev.misuse().clear();
    p.clocking({20'000'000, 3, true});
    cmd(0xAF);
    EXPECT_TRUE(p.display_on());
    EXPECT_TRUE(hh.dev.misuse().entries().empty());
    ASSERT_EQ(hh.dev.doubts().entries().size(), 1u);
    EXPECT_EQ(hh.dev.doubts().entries().begin()->first.second,
              "word in SPI mode 3, taken (mode 0 only under another reading)");
}
