// A firmware that relies on what the real card or panel would not do fails on the virtual device,
// and says why in the misuse ledger: the bootloader image with one constant changed (the card's
// start-up clock, the panel's set-up bytes), the host-compiled firmware's panel driver with
// commands of the test between its drawings, and hand-written register sequences that clock the
// card and the panel as they cannot follow. Today's image, unchanged, leaves no such note.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "cpu/elf_symbols.h"
#include "screen/text.h"
#include "support/hexgen.h"
#include "support/panel_fixture.h"
#include "support/scenario.h"

using namespace scenario;
using sim::CardEntry;

namespace {

// How often the ledger holds a misuse of `who` whose text starts with `what` (any text: empty).
uint64_t noted(const sim::Device& dev, const std::string& who, const std::string& what = "") {
    uint64_t n = 0;
    for (auto& [key, e] : dev.misuse().entries())
        if (key.first == who && key.second.compare(0, what.size(), what) == 0) n += e.count;
    return n;
}

// The offset in program flash of the only place that holds `bytes` (from `from`, for `len`).
size_t find_once(const Scenario& s, const std::vector<uint8_t>& bytes, size_t from = 0, size_t len = SIZE_MAX) {
    const auto& f = s.hh.dev.bus().flash;
    size_t end = std::min(f.size(), len == SIZE_MAX ? f.size() : from + len), at = SIZE_MAX, found = 0;
    for (size_t i = from; i + bytes.size() <= end; i++)
        if (std::equal(bytes.begin(), bytes.end(), f.begin() + i)) at = i, found++;
    EXPECT_EQ(found, 1u) << "the pattern is in the image once";
    return at;
}

void patch(Scenario& s, size_t offset, const std::vector<uint8_t>& bytes) {
    auto& f = s.hh.dev.bus().flash;
    ASSERT_LE(offset + bytes.size(), f.size());
    std::copy(bytes.begin(), bytes.end(), f.begin() + offset);
    s.hh.dev.flash_changed(sim::kFlashBase + uint32_t(offset), uint32_t(bytes.size()));
}

// The panel's set-up table of the image: 0x1FD 0x12, 0x1FD 0xB1, 0x1AE, ... as 16-bit words.
constexpr uint8_t kSetUpStart[] = {0xFD, 0x01, 0x12, 0x00, 0xFD, 0x01, 0xB1, 0x00, 0xAE, 0x01};

// The data word that follows command `cmd` in the set-up table.
size_t setup_data_of(const Scenario& s, uint8_t cmd) {
    size_t table = find_once(s, {std::begin(kSetUpStart), std::end(kSetUpStart)});
    const auto& f = s.hh.dev.bus().flash;
    for (size_t i = table; i < table + 2 * 120; i += 2)
        if (f[i] == cmd && f[i + 1] == 0x01) return i + 2;
    ADD_FAILURE() << "no command " << int(cmd) << " in the set-up table";
    return table;
}

// The first line the image shows with no application in flash.
const std::string kTitle = "WARNING!";

}  // namespace

// The panel's set-up bytes changed in the image, one at a time: what the real panel would do with
// them is what the screen shows.
TEST(LaxFirmware, ThePanelSetUpChangedShowsAsTheRealPanelWould) {
    struct Case {
        const char* what;
        uint8_t cmd, data;  // the set-up's data byte of this command becomes this
        std::function<void(Scenario&)> expect;
    };
    const Case cases[] = {
        {"unchanged", 0xA1, 0x00,
         [](Scenario& s) {
             auto m = s.find(kTitle);
             ASSERT_TRUE(m) << s.screen();
             EXPECT_EQ(m->x, 0);
             EXPECT_EQ(noted(s.dev(), "panel"), 0u);
             EXPECT_EQ(s.dev().doubts().entries().size(), 1u) << "only the reading of depth 00 is noted";
             EXPECT_EQ(noted(s.dev(), "card"), 0u);
         }},
        {"the panel locked instead of unlocked", 0xFD, 0x16,
         [](Scenario& s) {
             EXPECT_TRUE(s.blank()) << "the display is never switched on";
             for (uint16_t v : s.hh.panel.picture()) ASSERT_EQ(v, 0);
             EXPECT_GT(noted(s.dev(), "panel", "command ignored while the panel is locked"), 50u);
         }},
        {"display offset 16", 0xA2, 0x10,
         [](Scenario& s) {
             auto m = s.find(kTitle);
             ASSERT_TRUE(m) << s.screen();
             EXPECT_EQ(m->x, 16) << "the picture moves along the panel's lines";
         }},
        {"start line 8", 0xA1, 0x08,
         [](Scenario& s) {
             auto m = s.find("RNING!");
             ASSERT_TRUE(m) << s.screen();
             EXPECT_EQ(m->x, 2 * 6 - 8);
             EXPECT_FALSE(s.find(kTitle)) << "its first letters wrap to the other edge";
         }},
        {"262k colours", 0xA0, 0xB7,
         [](Scenario& s) {
             EXPECT_FALSE(s.find(kTitle)) << s.screen();
             const auto& pic = s.hh.panel.picture();
             EXPECT_TRUE(std::any_of(pic.begin(), pic.end(), [](uint16_t v) { return v != 0; }))
                 << "three bytes a pixel: a garbled picture";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scenario s(BackendKind::Mips);
        size_t offset = c.cmd == 0xFD ? find_once(s, {std::begin(kSetUpStart), std::end(kSetUpStart)}) + 2
                                      : setup_data_of(s, c.cmd);
        patch(s, offset, {c.data, 0x00});
        s.run_for(from_ms(1500));
        c.expect(s);
    }
}

// Without 0xFD 0xB1 the protected commands of the set-up are refused, each time the panel is set
// up; nothing shows it on this screen (their values are the reset's or analogue), the ledger
// does.
TEST(LaxFirmware, ThePanelSetUpWithoutItsUnlockOfTheProtectedCommandsIsNoted) {
    Scenario s(BackendKind::Mips);
    patch(s, find_once(s, {std::begin(kSetUpStart), std::end(kSetUpStart)}) + 6, {0xB0, 0x00});
    s.run_for(from_ms(1500));
    EXPECT_TRUE(s.find(kTitle)) << s.screen();
    uint64_t refused = noted(s.dev(), "panel", "protected command ignored");
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(refused % 6, 0u) << "0xA2, 0xB1, 0xB3, 0xBB, 0xBE and 0xC1 at every set-up";
}

// The image with its card start-up clock changed from 187.5 kHz (SPI2BRG 63) to 12 MHz (0): the
// card hears none of it, the loader never lists the card, and the ledger says why.
TEST(LaxFirmware, TheCardClockedAtFullRateBeforeItsStartUpIsNeverMounted) {
    sim::ElfSymbols syms;
    std::string err;
    ASSERT_TRUE(syms.load(PLOVER_BUILD_DIR "/firmware/plover.elf", &err)) << err;
    const sim::ElfSymbols::Function* init = syms.find("sd_init()");
    ASSERT_NE(init, nullptr);
    std::string hex = hexgen::app_file(std::vector<uint8_t>(64, 0x11));
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "started at 12 MHz" : "unchanged");
        Scenario s(BackendKind::Mips);
        if (fast) {
            // addiu $a0, $zero, 63: the argument of set_clock(BRG_START), little-endian.
            size_t at = find_once(s, {0x3F, 0x00, 0x04, 0x24}, init->phys - sim::kFlashBase, init->size);
            patch(s, at, {0x00, 0x00, 0x04, 0x24});
        }
        s.enter_loader();
        s.insert_card(card_image({CardEntry::file("APP.HEX", bytes_of(hex))}));
        bool listed = s.run_until_text(".HEX file", from_ms(4000));
        EXPECT_EQ(listed, !fast) << s.screen();
        uint64_t refused = noted(s.dev(), "card", "word clocked above 400 kHz before the card's initialisation ended");
        if (fast)
            EXPECT_GT(refused, 0u);
        else
            EXPECT_EQ(noted(s.dev(), "card"), 0u);
    }
}

// --- the host-compiled firmware's own panel driver, with commands of the test between ---

namespace {

class LaxDriver : public PanelFixture {
protected:
    // Draws `text` at the console's top left and says where it shows (nullopt: nowhere).
    std::optional<sim::TextMatch> draw(const char* text) {
        dispx = 0;
        dispy = 0;
        dispstring(text);
        return sim::find_text(pic(), text);
    }
    void command(uint8_t c, std::initializer_list<uint8_t> data) {
        oledcmd(0x100 | c);
        for (uint8_t d : data) oledcmd(d);
    }
};

}  // namespace

TEST_F(LaxDriver, ALockedPanelKeepsItsPictureUntilUnlocked) {
    ASSERT_TRUE(draw("HELLO"));
    command(0xFD, {0x16});
    EXPECT_FALSE(draw("WORLD")) << "nothing the driver sends is taken";
    EXPECT_TRUE(sim::find_text(pic(), "HELLO"));
    EXPECT_GT(noted(hh.dev, "panel", "command ignored while the panel is locked"), 0u);
    command(0xFD, {0x12});
    EXPECT_TRUE(draw("WORLD"));
}

TEST_F(LaxDriver, OffsetStartLineAndDepthChangeWhatTheDriverDraws) {
    struct Case {
        const char* what;
        uint8_t cmd, data;
        std::optional<int> x;  // where the text shows; nullopt: it does not
    } cases[] = {
        {"as set up", 0xA2, 0x00, 0}, {"offset 20", 0xA2, 20, 20}, {"start line 100", 0xA1, 100, 28},
        {"262k colours", 0xA0, 0xB7, std::nullopt}, {"65k colours again", 0xA0, 0x77, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        command(0xA1, {0});
        command(0xA2, {0});
        command(c.cmd, {c.data});
        auto m = draw("PLOVER");
        ASSERT_EQ(m.has_value(), c.x.has_value()) << c.what;
        if (m) EXPECT_EQ(m->x, *c.x);
    }
}

// --- register sequences, no firmware: the chip's SPI modules clock the parts ---

namespace {

namespace at {  // the registers' addresses
constexpr uint32_t SPI1CON = 0xBF805800, SPI1BRG = 0xBF805830, SPI1BUF = 0xBF805820;
constexpr uint32_t SPI2CON = 0xBF805A00, SPI2BRG = 0xBF805A30, SPI2BUF = 0xBF805A20;
constexpr uint32_t TRISACLR = 0xBF886014, LATACLR = 0xBF886034, LATASET = 0xBF886038;
constexpr uint32_t TRISCCLR = 0xBF886214, LATCCLR = 0xBF886234, LATCSET = 0xBF886238;
constexpr uint32_t RPA1R = 0xBF80FB04, SDI2R = 0xBF80FA90, RPA8R = 0xBF80FB20;
}  // namespace at
constexpr uint32_t ON = 0x8000, MSTEN = 0x20, CKP = 0x40, CKE = 0x100, SMP = 0x200;

// The hand-held with no firmware: the test writes the registers.
struct Bench {
    sim::Handheld hh;
    sim::Device& dev = hh.dev;
    Bench() { dev.take_reset(); }
    void w(uint32_t addr, uint32_t v) { dev.cpu_write(addr, v, 4); }
    // One byte through a module, waited for and read back.
    uint8_t xfer(uint32_t buf, uint8_t b) {
        w(buf, b);
        dev.advance(2 * 8 * 128 + 16);
        return uint8_t(dev.cpu_read(buf, 4));
    }
    // SPI2 as the card's bus: its pins routed, RA0 the chip select, at this rate and mode.
    void card_bus(uint32_t brg, uint32_t mode_bits) {
        w(at::SPI2CON, 0);
        w(at::SPI2BRG, brg);
        w(at::SPI2CON, mode_bits | MSTEN | SMP);
        w(at::SPI2CON + 8, ON);
        w(at::RPA1R, 4);
        w(at::SDI2R, 3);
        w(at::LATASET, 1);
        w(at::TRISACLR, 1);
    }
    // CMD0 with the card selected: its R1, or 0xFF if none came within 8 bytes.
    uint8_t cmd0() {
        w(at::LATACLR, 1);
        for (uint8_t b : {0x40, 0x00, 0x00, 0x00, 0x00, 0x95}) xfer(at::SPI2BUF, b);
        uint8_t r = 0xFF;
        for (int i = 0; i < 8 && r == 0xFF; i++) r = xfer(at::SPI2BUF, 0xFF);
        w(at::LATASET, 1);
        return r;
    }
};

}  // namespace

TEST(LaxRegisters, TheCardAnswersOnlyAtItsStartUpClockAndInModes0And3) {
    struct Case {
        const char* what;
        uint32_t brg, mode_bits;
        uint8_t r1;
    } cases[] = {
        {"187.5 kHz, mode 3 (the firmware's)", 63, CKP, 0x01},
        {"375 kHz, mode 0", 31, CKE, 0x01},
        {"400 kHz is the limit: 24 MHz / 2 / 30 = 400 kHz", 29, CKE, 0x01},
        {"413.8 kHz", 28, CKE, 0xFF},
        {"12 MHz", 0, CKP, 0xFF},
        {"187.5 kHz, mode 1", 63, 0, 0xFF},
        {"187.5 kHz, mode 2", 63, CKP | CKE, 0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench b;
        auto card = std::make_shared<sim::SdCard>(b.dev, std::vector<uint8_t>(64 * 512));
        b.hh.slot.insert(card);
        b.card_bus(c.brg, c.mode_bits);
        for (int i = 0; i < 10; i++) b.xfer(at::SPI2BUF, 0xFF);  // clocks with the card deselected
        EXPECT_EQ(b.cmd0(), c.r1);
        EXPECT_EQ(noted(b.dev, "card") > 0, c.r1 == 0xFF);
        EXPECT_EQ(card->commands(0), c.r1 == 0xFF ? 0u : 1u);
    }
}

TEST(LaxRegisters, ThePanelTakesNothingRightInMode1Or2) {
    for (uint32_t mode_bits : {CKE, 0u, CKP | CKE, CKP}) {  // modes 0, 1, 2, 3
        SCOPED_TRACE(mode_bits);
        Bench b;
        // The panel's lines: chip select RC1, D/C RC0, out of reset; SPI1 at 6 MHz.
        b.dev.drive(sim::Panel::kReset, true);
        b.w(at::TRISCCLR, 0x3);
        b.w(at::LATCSET, 0x2);
        b.w(at::RPA8R, 3);
        b.w(at::SPI1CON, 0);
        b.w(at::SPI1BRG, 1);
        b.w(at::SPI1CON, mode_bits | MSTEN);
        b.w(at::SPI1CON + 8, ON);
        b.w(at::LATCCLR, 0x3);  // selected, command
        b.xfer(at::SPI1BUF, 0xAF);  // display on
        b.w(at::LATCSET, 0x2);
        bool taken = mode_bits == CKE || mode_bits == CKP;
        EXPECT_EQ(b.hh.panel.display_on(), taken);
        EXPECT_EQ(noted(b.dev, "panel", "word in SPI mode 1 or 2"), taken ? 0u : 1u);
    }
}
