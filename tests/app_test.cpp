// The demo application: the layout of DEMO.HEX and demo.elf as the bootloader needs them, and
// the whole road from card to screen on the virtual hand-held: boot with the card and button 1,
// pick, check, program, verify and start; then again from the saved flash without a card. On
// the mips backend the demo's own screen, its button display and its return to the bootloader
// (a watchdog reset) are seen too; the native backend's stand-in application draws nothing.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "cpu/mips/backend.h"
#include "cpu/native.h"
#include "handheld.h"
#include "image.h"
#include "inputs.h"
#include "loadmodel.h"
#include "parts/card_image.h"
#include "parts/sdcard.h"
#include "screen/text.h"

namespace {

using sim::Button;
using sim::Cycle;
using sim::from_ms;

const std::string kFirmwareDir = std::string(PLOVER_BUILD_DIR) + "/firmware";
const std::string kDemoHex = kFirmwareDir + "/DEMO.HEX";
const std::string kDemoElf = kFirmwareDir + "/demo.elf";
const std::string kPloverHex = kFirmwareDir + "/plover.hex";

std::vector<uint8_t> read_or_fail(const std::string& path) {
    std::string err;
    auto f = tools::read_file(path, &err);
    EXPECT_TRUE(f) << err;
    return f ? *f : std::vector<uint8_t>{};
}

struct HexLine {
    unsigned len, addr16, type;
    std::string data;  // hex digits
};

std::vector<HexLine> hex_lines(const std::vector<uint8_t>& f) {
    std::vector<HexLine> v;
    std::string text(f.begin(), f.end());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string l = text.substr(pos, nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (l.size() < 11 || l[0] != ':') continue;
        v.push_back({unsigned(std::stoul(l.substr(1, 2), nullptr, 16)), unsigned(std::stoul(l.substr(3, 4), nullptr, 16)),
                     unsigned(std::stoul(l.substr(7, 2), nullptr, 16)), l.substr(9, l.size() - 11)});
    }
    return v;
}

}  // namespace

TEST(App, DemoHexIsLaidOutForTheBootloader) {
    auto f = read_or_fail(kDemoHex);
    auto lines = hex_lines(f);
    ASSERT_GE(lines.size(), 4u);
    // First the 0x1FC0 segment, whose first data record is the App ID record.
    EXPECT_EQ(lines[0].type, 4u);
    EXPECT_EQ(lines[0].data, "1FC0");
    EXPECT_EQ(lines[1].type, 0u);
    EXPECT_EQ(lines[1].addr16, 0x0BF0u);
    EXPECT_EQ(lines[1].data.substr(0, 4), "4842");
    uint32_t upper = 0;
    bool entry = false;
    for (const HexLine& l : lines) {
        ASSERT_TRUE(l.type == 0 || l.type == 1 || l.type == 4) << "type " << l.type;
        if (l.type == 4) upper = uint32_t(std::stoul(l.data, nullptr, 16));
        if (l.type != 0) continue;
        uint32_t a = upper << 16 | l.addr16;
        EXPECT_LE(l.len, 128u);
        bool config = a >= 0x1FC00BF0 && a + l.len <= 0x1FC00C00;
        bool region = a >= tools::APP_BASE && a + l.len <= tools::APP_SUMWORD;
        EXPECT_TRUE(config || region) << std::hex << "record at 0x" << a;
        if (a == tools::APP_ENTRY_PHYS) entry = true;
    }
    EXPECT_TRUE(entry) << "no record starts at the entry 0x1D009000";
    EXPECT_EQ(lines.back().type, 1u);
    tools::LoadOutcome m = tools::model_load(f);
    EXPECT_TRUE(m.good());
    for (auto& finding : m.findings) EXPECT_EQ(int(finding.severity), int(tools::Severity::Note)) << finding.text;
}

TEST(App, DemoElfEntryAndBounds) {
    auto f = read_or_fail(kDemoElf);
    ASSERT_GE(f.size(), 52u);
    uint32_t e_entry = uint32_t(f[24]) | uint32_t(f[25]) << 8 | uint32_t(f[26]) << 16 | uint32_t(f[27]) << 24;
    EXPECT_EQ(e_entry, 0x9D009000u);
    tools::Image img;
    std::string err;
    ASSERT_TRUE(tools::load_elf(f, &img, &err)) << err;
    for (auto& [a, bytes] : img.runs()) {
        uint64_t end = a + bytes.size();
        bool config = a >= 0x1FC00BF0 && end <= 0x1FC00C00;
        bool region = a >= tools::APP_BASE && end <= tools::APP_SUMWORD;
        ASSERT_TRUE(config || region) << std::hex << "bytes at 0x" << a << "..0x" << end;
    }
    // DEVCFG3 as the little-endian word 0xCFFF4248: the bytes 48 42 first.
    EXPECT_EQ(img.at(0x1FC00BF0), 0x48);
    EXPECT_EQ(img.at(0x1FC00BF1), 0x42);
}

// ---------------------------------------------------------------------------------------------
// From card to screen.

namespace {

using MakeBackend = std::function<std::unique_ptr<sim::Backend>(sim::Handheld&)>;

struct Device {
    sim::Handheld hh;
    std::unique_ptr<sim::Backend> be;

    bool run_until(const std::function<bool()>& done, Cycle limit) {
        Cycle end = hh.dev.now() + limit;
        while (hh.dev.now() < end) {
            be->run_until(hh.dev.now() + from_ms(5));
            if (done()) return true;
        }
        return false;
    }
    void wait(Cycle t) {
        run_until([] { return false; }, t);
    }
    bool shows(const char* text) const { return sim::find_text(hh.panel.picture(), text).has_value(); }
    std::string screen() const {
        std::string s;
        for (auto& r : sim::read_text(hh.panel.picture())) s += "\n  " + r.text;
        return s;
    }
    void press(Button b) { hh.buttons.press(b, hh.dev.now(), from_ms(100)); }
    std::string sum_shown() const {
        for (auto& r : sim::read_text(hh.panel.picture())) {
            auto at = r.text.find("Done. Sum=");
            if (at != std::string::npos && r.text.size() >= at + 18) {
                std::string d = r.text.substr(at + 10, 8);
                for (char& c : d)
                    if (c == 'O') c = '0';
                return d;
            }
        }
        return "";
    }
};

std::vector<uint8_t> demo_card() {
    sim::CardImageSpec spec;
    spec.partition_type = 0x06;
    std::string err;
    std::vector<uint8_t> hex = read_or_fail(kDemoHex);
    spec.entries.push_back(sim::CardEntry::file("DEMO.HEX", hex, std::string("2024-05-01 12:30:00")));
    auto img = sim::make_card_image(spec, &err);
    EXPECT_FALSE(img.empty()) << err;
    return img;
}

std::string expected_sum() {
    tools::LoadOutcome m = tools::model_load(read_or_fail(kDemoHex));
    char b[16];
    std::snprintf(b, sizeof b, "%08X", m.sum);
    return b;
}

// Loads the demo from the card; returns program flash afterwards.
std::vector<uint8_t> load_demo(Device& d) {
    d.hh.slot.insert(std::make_shared<sim::SdCard>(d.hh.dev, demo_card()));
    d.hh.buttons.set(Button::B1, true);
    // The list's one row ends with the minutes, drawn last.
    EXPECT_TRUE(d.run_until([&] { return d.shows(":30"); }, from_ms(5000))) << d.screen();
    d.hh.buttons.set(Button::B1, false);
    EXPECT_TRUE(d.shows("01 .HEX file")) << d.screen();
    EXPECT_TRUE(d.shows("DEMO")) << d.screen();
    EXPECT_TRUE(d.shows("May")) << d.screen();
    d.wait(from_ms(50));
    d.press(Button::B4);
    EXPECT_TRUE(d.run_until([&] { return d.shows("PROGRAM"); }, from_ms(5000))) << d.screen();
    EXPECT_TRUE(d.shows("App code ID OK")) << d.screen();
    d.wait(from_ms(150));
    uint64_t starts = d.hh.dev.app_starts();
    d.press(Button::B1);
    EXPECT_TRUE(d.run_until([&] { return !d.sum_shown().empty(); }, from_ms(60000))) << d.screen();
    EXPECT_EQ(d.sum_shown(), expected_sum());
    EXPECT_TRUE(d.run_until([&] { return d.hh.dev.app_starts() > starts; }, from_ms(5000))) << d.screen();
    return d.hh.dev.bus().flash;
}

}  // namespace

TEST(App, DemoLoadsAndStartsOnNative) {
    std::vector<uint8_t> flash;
    {
        Device d;
        d.be = std::make_unique<sim::NativeBackend>(d.hh.dev);
        flash = load_demo(d);
        EXPECT_TRUE(d.shows("Starting")) << d.screen();
    }
    // Again from the saved flash, without a card: the prompt, then the demo.
    Device d;
    d.hh.dev.bus().flash = flash;
    d.hh.dev.flash_changed(0x1D000000, uint32_t(flash.size()));
    d.be = std::make_unique<sim::NativeBackend>(d.hh.dev);
    EXPECT_TRUE(d.run_until([&] { return d.shows("Press for"); }, from_ms(1000))) << d.screen();
    EXPECT_FALSE(d.hh.dev.app_started());
    EXPECT_TRUE(d.run_until([&] { return d.hh.dev.app_started().has_value(); }, from_ms(3000))) << d.screen();
}

TEST(App, DemoDrawsItsScreenAndReturnsOnMips) {
    std::vector<uint8_t> flash;
    {
        Device d;
        d.be = std::make_unique<sim::MipsBackend>(d.hh.dev, kPloverHex);
        flash = load_demo(d);
        ASSERT_TRUE(d.run_until([&] { return d.shows("1+5: back to loader"); }, from_ms(2000))) << d.screen();
        EXPECT_TRUE(d.shows("Demo application")) << d.screen();
        EXPECT_TRUE(d.shows("Running at 9D009000")) << d.screen();
        // A button held shows in inverse (black on white).
        d.hh.buttons.set(Button::B3, true);
        d.wait(from_ms(50));
        auto three = sim::find_text(d.hh.panel.picture(), "3");
        ASSERT_TRUE(three) << d.screen();
        EXPECT_EQ(three->fg, 0x0000);
        EXPECT_EQ(three->bg, 0xFFFF);
        d.hh.buttons.set(Button::B3, false);
        // Buttons 1 and 5: back to the bootloader, which lets the watchdog reset the device.
        uint64_t wdt = d.hh.dev.resets(sim::ResetCause::Watchdog);
        d.hh.buttons.set(Button::B1, true);
        d.hh.buttons.set(Button::B5, true);
        EXPECT_TRUE(d.run_until([&] { return d.shows("Back to the"); }, from_ms(500))) << d.screen();
        d.hh.buttons.set(Button::B1, false);
        d.hh.buttons.set(Button::B5, false);
        EXPECT_TRUE(d.run_until([&] { return d.hh.dev.resets(sim::ResetCause::Watchdog) > wdt; }, from_ms(3000)));
        EXPECT_TRUE(d.run_until([&] { return d.shows("Press for"); }, from_ms(500))) << d.screen();
        EXPECT_TRUE(d.run_until([&] { return d.shows("Demo application"); }, from_ms(3000))) << d.screen();
    }
    // The saved application region under a freshly loaded bootloader, without a card.
    Device d;
    d.be = std::make_unique<sim::MipsBackend>(d.hh.dev, kPloverHex);
    std::copy(flash.begin() + 0x8000, flash.end(), d.hh.dev.bus().flash.begin() + 0x8000);
    d.hh.dev.flash_changed(0x1D008000, 0x38000);
    EXPECT_TRUE(d.run_until([&] { return d.shows("Press for"); }, from_ms(1000))) << d.screen();
    EXPECT_TRUE(d.run_until([&] { return d.shows("Demo application"); }, from_ms(3000))) << d.screen();
}
