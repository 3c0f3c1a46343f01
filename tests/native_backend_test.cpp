// The native backend: the host-compiled firmware's main runs on the device, and every reset
// starts it again from its initial state.
#include <gtest/gtest.h>

#include <cstring>

#include "board/board.h"
#include "cpu/native.h"
#include "handheld.h"
#include "screen/text.h"

using namespace sim;

namespace {

// An erased application region sealed with its own checksum: the bootloader starts it.
void seal_erased_region(Device& d) {
    uint32_t sum = 0xFFFC8004;
    std::memcpy(d.bus().flash.data() + 0x3FFFC, &sum, 4);
}

// Runs in 1 ms steps until the application has been called `n` times; returns the time.
Cycle run_until_starts(NativeBackend& b, Device& d, uint64_t n, Cycle limit) {
    while (d.app_starts() < n && d.now() < limit) b.run_until(d.now() + from_ms(1));
    return d.now();
}

}  // namespace

TEST(NativeBackend, AnApplicationThatReturnsIsResetByTheWatchdogAndBootsAgainAsNew) {
    Handheld hh;
    seal_erased_region(hh.dev);
    NativeBackend b(hh.dev);
    b.set_app_behaviour(NativeBackend::AppBehaviour::Return);
    Cycle first = run_until_starts(b, hh.dev, 1, from_ms(3000));
    ASSERT_EQ(hh.dev.app_starts(), 1u);
    EXPECT_TRUE(find_text(hh.panel.picture(), "Starting"));
    Cycle second = run_until_starts(b, hh.dev, 2, from_ms(9000));
    ASSERT_EQ(hh.dev.app_starts(), 2u);
    EXPECT_EQ(hh.dev.resets(ResetCause::Watchdog), 1u);
    // The watchdog fires one period after the last clear before the hand-off, and the second
    // boot, from fresh globals, takes no longer than the first.
    Cycle period = hh.dev.wdt().period();
    EXPECT_GE(second - first, period);
    EXPECT_LE(second - first, period + first);
}

TEST(NativeBackend, ASoftwareResetRestartsMainWithItsGlobalsAtTheirInitialValues) {
    Handheld hh;
    NativeBackend b(hh.dev);
    hh.buttons.set(Button::B1, true);  // straight to the title screen
    b.run_until(from_ms(400));
    ASSERT_TRUE(find_text(hh.panel.picture(), "INSERT CARD"));
    EXPECT_EQ(butstate, BUT1) << "the firmware's sample of the held button";
    hh.buttons.set(Button::B1, false);
    hh.dev.reset(ResetCause::Software);
    // Right after the reset, before main samples again, the globals are back to zero.
    b.run_until(hh.dev.now() + from_us(20));
    EXPECT_EQ(butstate, 0u);
    EXPECT_EQ(butpress, 0u);
    b.run_until(hh.dev.now() + from_ms(300));
    EXPECT_TRUE(find_text(hh.panel.picture(), "Press for")) << "the prompt of a fresh start";
    EXPECT_FALSE(find_text(hh.panel.picture(), "INSERT CARD"));
}

TEST(NativeBackend, PowerCutStopsTheFirmwareAndPowerOnStartsItAgain) {
    Handheld hh;
    NativeBackend b(hh.dev);
    b.run_until(from_ms(300));
    ASSERT_TRUE(find_text(hh.panel.picture(), "Press for"));
    hh.dev.power_cut();
    Cycle cut = hh.dev.now();
    b.run_until(cut + from_ms(500));
    EXPECT_EQ(hh.dev.now(), cut + from_ms(500)) << "time passes while the device is off";
    EXPECT_FALSE(find_text(hh.panel.picture(), "Press for")) << "a panel without power shows nothing";
    hh.dev.power_on();
    b.run_until(hh.dev.now() + from_ms(300));
    EXPECT_TRUE(find_text(hh.panel.picture(), "Press for"));
    EXPECT_EQ(hh.dev.resets(ResetCause::PowerCut), 1u);
}

// Something that fails inside a register access of the firmware (here the board, when the
// panel's reset line first goes low) comes out of run_until; the backend can still be dropped,
// and it does not run a firmware that was cut off.
TEST(NativeBackend, AFailureInsideTheFirmwareComesOutOfRunUntil) {
    Handheld hh;
    struct BoardFault : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    hh.dev.add_pin_listener([](Pin p, bool level) {
        if (p == Pin{PA, 10} && !level) throw BoardFault("the reset line shorted");
    });
    NativeBackend b(hh.dev);
    EXPECT_THROW(b.run_until(from_ms(300)), BoardFault);
    Cycle at = hh.dev.now();
    EXPECT_LT(at, from_ms(300));
    EXPECT_THROW(b.run_until(from_ms(300)), std::logic_error);
    EXPECT_EQ(hh.dev.now(), at);
    EXPECT_EQ(hh.dev.pause_at(), kNever) << "no pause left behind";
}
