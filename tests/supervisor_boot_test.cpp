// The boot supervisor without a card: the reset prompt, the checksum check and the hand-off,
// the title and warning screens, the idle and power-button counters and the power-down.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "support/hexgen.h"
#include "support/scenario.h"

using namespace scenario;
using sim::Button;

namespace {

constexpr uint32_t kLatAClr = 0x1F886034;
constexpr Cycle kTick = 3751 * 64;  // Timer4 period: PR4 3750 + 1, prescale 64
constexpr sim::Pin kRA4{sim::PA, 4};

// MIPS32 code for the application entry (offset 0x1000 of the region, 0x9D009000): clear the
// watchdog for ever, as the native backend's stand-in does; or return at once.
const uint32_t kLoopForever[] = {0x3C08BF80,   // lui   t0, 0xBF80
                                 0x24090001,   // li    t1, 1
                                 0xAD090008,   // sw    t1, 8(t0)   WDTCONSET = 1
                                 0x1000FFFE,   // b     .-4
                                 0x00000000};  // nop
const uint32_t kReturn[] = {0x03E00008, 0x00000000};  // jr ra; nop

template <size_t N>
std::vector<uint8_t> app_with(const uint32_t (&code)[N]) {
    std::vector<uint8_t> img(0x1100, 0xFF);
    std::memcpy(img.data() + 0x1000, code, sizeof code);
    img[0] = 0x80;
    return img;
}

// A small application image with a good checksum word.
std::vector<uint8_t> small_app() { return app_with(kLoopForever); }

// Device times at which the LED was lit (RA3 latch cleared by the tick work).
std::vector<Cycle> led_lit(const sim::Device& d) {
    std::vector<Cycle> t;
    for (auto& w : d.write_log())
        if (w.addr == kLatAClr && w.value == 8) t.push_back(w.at);
    return t;
}

class Boot : public ::testing::TestWithParam<BackendKind> {};

void to_title(Scenario& s) { s.enter_loader(); }

}  // namespace

TEST_P(Boot, NoButtonShowsThePromptFor101TicksThenStartsAGoodApplication) {
    Scenario s(GetParam());
    s.load_app(small_app());
    s.dev().log_writes(true);
    ASSERT_TRUE(s.run_until_text("Press for", from_ms(200)));
    Cycle t0 = s.now();
    ASSERT_TRUE(s.run_until_text("Bootloader", from_ms(20)));
    expect_placed(s, {{"Press for", 0, 104, kWhite}, {"Bootloader", 0, 113, kWhite}});
    s.run_until(t0 + from_ms(980));
    EXPECT_FALSE(s.dev().app_started());
    EXPECT_TRUE(s.shows("Press for"));
    // The window ends after 101 ticks; then the sum, the cleared screen and the call.
    ASSERT_TRUE(s.run_until([&] { return s.dev().app_started().has_value(); }, from_ms(200)));
    EXPECT_GE(*s.dev().app_started(), t0 + from_ms(1000));
    EXPECT_LE(*s.dev().app_started(), t0 + from_ms(1150));
    EXPECT_EQ(s.dev().app_entry(), 0x9D009000u);
    expect_placed(s, {{"Starting", 0, 0, kWhite}});
    EXPECT_EQ(s.lines().size(), 1u) << s.screen();
    // The tick work ran 101 times (the forced first tick and 100 more) before the checksum
    // check, whose byte sum is the first stretch of several ms without any register write.
    size_t ticks = 0;
    const auto& log = s.dev().write_log();
    for (size_t i = 0; i + 1 < log.size(); i++) {
        if (log[i].addr == 0x1F881034 && log[i].value == (1u << 19)) ticks++;
        if (log[i + 1].at - log[i].at > from_ms(5)) break;
    }
    EXPECT_EQ(ticks, 101u);
    EXPECT_EQ(s.dev().nvm().log().size(), 0u);
}

TEST_P(Boot, ButtonOneHeldAtResetShowsTheTitleScreenAtOnce) {
    Scenario s(GetParam());
    s.hold(Button::B1);
    ASSERT_TRUE(s.run_until_text("EXIT", from_ms(400))) << s.screen();
    expect_placed(s, {{"Tavik's Quillmate", 0, 0, kWhite},
                      {"V1.03 8 Nov 17", 0, 9, kWhite},
                      {"App ID = 4842", 0, 27, kWhite},
                      {"Current sum=FFFC8004", 0, 45, kWhite},
                      {"INSERT CARD", 0, 63, kYellow},
                      {"EXIT", 102, 120, kYellow}});
    EXPECT_EQ(s.lines().size(), 6u) << s.screen();
    EXPECT_FALSE(s.shows("Press for"));
    // The title shows what appsum finds now, whatever the checksum word holds.
    s.release(Button::B1);
    auto img = small_app();
    s.load_app(img, false);
    s.hold(Button::B1);
    s.dev().reset(sim::ResetCause::Software);
    s.run_for(from_ms(400));
    char want[32];
    std::snprintf(want, sizeof want, "Current sum=%08X", hexgen::region_sum(img));
    EXPECT_TRUE(s.shows(want)) << s.screen();
}

TEST_P(Boot, AnotherButtonDuringThePromptRestartsTheWindow) {
    for (Button b : {Button::B2, Button::B3, Button::B4, Button::B5}) {
        Scenario s(GetParam());
        s.load_app(small_app());
        ASSERT_TRUE(s.run_until_text("Press for", from_ms(200)));
        Cycle t0 = s.now();
        s.press_at(b, t0 + from_ms(500), from_ms(30));
        s.run_until(t0 + from_ms(1480));
        EXPECT_FALSE(s.dev().app_started()) << sim::button_name(b);
        EXPECT_TRUE(s.shows("Press for"));
        ASSERT_TRUE(s.run_until([&] { return s.dev().app_started().has_value(); }, from_ms(200)))
            << sim::button_name(b);
        EXPECT_FALSE(s.shows("Tavik's Quillmate"));
    }
}

TEST_P(Boot, BadChecksumWarnsFlashesTheLedEvery51TicksAndOffersTryAndBootloader) {
    Scenario s(GetParam());
    s.dev().log_writes(true);
    ASSERT_TRUE(s.run_until_text("TRY", from_ms(1400)));
    expect_placed(s, {{"WARNING!", 0, 0, kRed},
                      {"App code bad Checksum", 0, 9, kWhite},
                      {"Code sum = FFFC8004", 0, 27, kWhite},
                      {"Sum value= FFFFFFFF", 0, 36, kWhite},
                      {"BOOTLOADER        TRY", 0, 120, kYellow}});
    // On the prompt the LED lit every 100 ticks; on this screen every 51.
    auto before = led_lit(s.dev());
    s.dev().clear_write_log();
    s.run_for(from_ms(2100));
    auto lit = led_lit(s.dev());
    ASSERT_GE(lit.size(), 4u);
    for (size_t i = 1; i < lit.size(); i++) {
        Cycle gap = lit[i] - lit[i - 1];
        EXPECT_NEAR(double(gap), double(51 * kTick), 2000.0) << "gap " << i;
    }
    EXPECT_LE(before.size(), 1u);
    // Any other button: the title screen; TRY from a fresh warning: the application.
    s.tap(Button::B2);
    EXPECT_TRUE(s.shows("Tavik's Quillmate")) << s.screen();
    EXPECT_FALSE(s.dev().app_started());
    s.tap(Button::B3);  // EXIT on the title screen: the check again, and the warning
    EXPECT_TRUE(s.shows("TRY")) << s.screen();
    s.tap(Button::B3);
    EXPECT_TRUE(s.dev().app_started());
    // The erased entry is no code: only the native stand-in stays on "Starting".
    if (s.native()) EXPECT_TRUE(s.shows("Starting"));
}

TEST_P(Boot, ButtonTwoWhileWaitingForACardIsNotAnEasterEgg) {
    Scenario s(GetParam());
    to_title(s);
    s.tap(Button::B2);
    expect_placed(s, {{"Not an easter egg", 0, 104, kRed}, {"INSERT CARD", 0, 63, kYellow}});
}

TEST_P(Boot, PowerButtonHeldFromPowerOnNeverPowersDown) {
    Scenario s(GetParam());
    s.hold(Button::Power);
    to_title(s);
    s.dev().trace_pin(kRA4);
    s.run_for(from_ms(3000));
    EXPECT_TRUE(s.shows("Tavik's Quillmate")) << s.screen();
    EXPECT_TRUE(s.dev().pin_trace().empty());
}

TEST_P(Boot, PowerButtonHeld100TicksPowersDownAnd99DoNot) {
    for (int ticks : {99, 100}) {
        Scenario s(GetParam());
        to_title(s);
        Cycle t = s.next_tick() + from_ms(3);
        s.hold_at(Button::Power, t);
        Cycle release = t + Cycle(ticks) * kTick + (ticks == 100 ? from_ms(300) : 0);
        s.release_at(Button::Power, release);
        if (ticks == 99) {
            s.run_until(release + from_ms(1000));
            EXPECT_TRUE(s.shows("Tavik's Quillmate")) << s.screen();
            continue;
        }
        // Blank at once, and the message only once every button is up.
        s.run_until(release - from_ms(150));
        EXPECT_TRUE(s.blank()) << s.screen();
        ASSERT_TRUE(s.run_until_text("Button 5:reset", from_ms(300)));
        EXPECT_GE(s.now(), release);
        expect_placed(s, {{"Awaiting Powerdown", 0, 64, kBlue}, {"Button 5:reset", 0, 82, kBlue}});
    }
}

TEST_P(Boot, PowerDownSendsOneThousandPulsesThenOnlyButtonFiveResets) {
    Scenario s(GetParam());
    to_title(s);
    Cycle t = s.next_tick() + from_ms(3);
    s.press_at(Button::Power, t, 100 * kTick + from_ms(300));
    s.press_at(Button::B2, t + from_ms(200), from_ms(1500));  // down too: the message waits for it
    s.dev().trace_pin(kRA4);
    s.run_until(t + 100 * kTick + from_ms(500));  // power button up, button 2 still down
    EXPECT_TRUE(s.blank()) << s.screen();
    ASSERT_TRUE(s.run_until_text("Awaiting Powerdown", from_ms(300)));
    EXPECT_GE(s.now(), t + from_ms(1700));
    Cycle shown = s.now();
    s.run_for(from_ms(200 + 200 + 50));
    std::vector<sim::PinEvent> ev;
    for (auto& e : s.dev().pin_trace())
        if (e.pin == kRA4) ev.push_back(e);
    // RA4 is high from the set-up on, so the first period's rise does not show: 1000 falls and
    // 999 rises, the first fall 100 us after the train starts.
    ASSERT_EQ(ev.size(), 1999u);
    EXPECT_GE(ev.front().at, shown + from_ms(200) + from_us(100));
    Cycle hi_min = sim::kNever, hi_max = 0, lo_min = sim::kNever, lo_max = 0;
    for (size_t i = 0; i < ev.size(); i++) {
        EXPECT_EQ(ev[i].level, i % 2 == 1) << i;
        if (i + 1 < ev.size()) {
            Cycle d = ev[i + 1].at - ev[i].at;
            if (ev[i].level)
                hi_min = std::min(hi_min, d), hi_max = std::max(hi_max, d);
            else
                lo_min = std::min(lo_min, d), lo_max = std::max(lo_max, d);
        }
    }
    EXPECT_GE(hi_min, from_us(100));
    EXPECT_LE(hi_max, from_us(110));
    EXPECT_GE(lo_min, from_us(100));
    EXPECT_LE(lo_max, from_us(110));
    EXPECT_FALSE(s.dev().pin(kRA4));
    // The other buttons do nothing; button 5 resets.
    for (Button b : {Button::B1, Button::B2, Button::B3, Button::B4, Button::Power}) s.tap(b, from_ms(100));
    EXPECT_EQ(s.dev().resets(sim::ResetCause::Software), 0u);
    EXPECT_TRUE(s.shows("Awaiting Powerdown"));
    s.tap(Button::B5, from_ms(100));
    EXPECT_EQ(s.dev().resets(sim::ResetCause::Software), 1u);
    EXPECT_TRUE(s.run_until_text("Press for", from_ms(200)));
}

// 12001 ticks after the last new press, whatever the waiting state, and whether or not a
// button is held meanwhile.
TEST_P(Boot, TwelveThousandAndOneIdleTicksPowerDown) {
    struct Case {
        const char* where;
        bool held;
    };
    for (Case c : {Case{"title", false}, Case{"title", true}, Case{"warning", false}}) {
        Scenario s(GetParam());
        if (std::string(c.where) == "title")
            to_title(s);
        else
            ASSERT_TRUE(s.run_until_text("TRY", from_ms(1400)));
        Cycle r0 = s.next_tick();
        // A press of button 4 sampled at the tick r0 + one period: the idle count restarts there.
        s.press_at(Button::B4, r0 + from_ms(3), c.held ? 12100 * kTick : from_ms(5));
        Cycle sampled = r0 + kTick;
        s.run_until(sampled + 12000 * kTick + kTick / 2);
        EXPECT_FALSE(s.blank()) << c.where;
        s.run_until(sampled + 12001 * kTick + from_ms(250));  // the clear takes ~110 ms on the image
        if (c.held) {
            EXPECT_TRUE(s.blank()) << c.where << s.screen();
        } else {
            EXPECT_TRUE(s.blank() || s.shows("Awaiting Powerdown")) << c.where << s.screen();
            EXPECT_TRUE(s.run_until_text("Awaiting Powerdown", from_ms(100))) << c.where;
        }
    }
}

// The application returns at once: nothing clears the watchdog any more, and its reset brings
// the bootloader back, which finds the application still sealed.
TEST_P(Boot, AnApplicationThatReturnsIsResetByTheWatchdog) {
    Scenario s(GetParam());
    if (s.native()) s.native()->set_app_behaviour(sim::NativeBackend::AppBehaviour::Return);
    s.load_app(app_with(kReturn));
    ASSERT_TRUE(s.run_until([&] { return s.dev().app_started().has_value(); }, from_ms(1500)));
    Cycle started = *s.dev().app_started();
    // The watchdog's period (2.048 s) runs from its last clear, shortly before the call.
    s.run_until(started + from_ms(1850));
    EXPECT_EQ(s.dev().resets(sim::ResetCause::Watchdog), 0u);
    EXPECT_TRUE(s.shows("Starting"));
    s.run_until(started + from_ms(2100));
    EXPECT_EQ(s.dev().resets(sim::ResetCause::Watchdog), 1u);
    ASSERT_TRUE(s.run_until([&] { return s.dev().app_starts() == 2; }, from_ms(1500)));
}

INSTANTIATE_TEST_SUITE_P(Backends, Boot, ::testing::ValuesIn(available_backends()),
                         [](const auto& info) { return std::string(backend_name(info.param)); });
