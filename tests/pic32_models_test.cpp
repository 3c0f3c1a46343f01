// The on-chip models on their own: timers, the watchdog and the software reset.
#include <gtest/gtest.h>

#include <cstring>

#include "handheld.h"
#include "pic32/resetctl.h"
#include "pic32/timer.h"
#include "pic32/wdt.h"

using namespace sim;

namespace {
constexpr uint32_t IFS0 = 0xBF881030, IFS0CLR = 0xBF881034, T4CON = 0xBF800C00, PR4 = 0xBF800C20;
constexpr uint32_t T1CON = 0xBF800600, TMR1 = 0xBF800610, PR1 = 0xBF800620, WDTCONSET = 0xBF800008;
constexpr uint32_t SYSKEY = 0xBF80F230, RSWRST = 0xBF80F610, RSWRSTSET = 0xBF80F618;

// The device with the configuration words of the image (watchdog on, 1:2048).
void configure(Device& d) {
    uint32_t devcfg1 = 0xFFEB0FD9;
    std::memcpy(d.bus().boot.data() + 0xBF8, &devcfg1, 4);
    d.reset(ResetCause::PowerOn);
    d.take_reset();
}
}  // namespace

TEST(Timer, Timer4FlagRisesEvery3751TimesItsPrescaleOf64) {
    Handheld hh;
    Device& d = hh.dev;
    d.cpu_write(T4CON, 0x8060, 4);
    d.cpu_write(PR4, 3750, 4);
    Cycle period = 3751 * 64;
    Cycle first = d.timer4().next_rollover();
    EXPECT_EQ(first, d.now() + period);
    d.advance(first - 1 - d.now());
    EXPECT_FALSE(d.cpu_read(IFS0, 4) & (1u << 19));
    d.advance(1);
    EXPECT_TRUE(d.cpu_read(IFS0, 4) & (1u << 19));
    d.cpu_write(IFS0CLR, 1u << 19, 4);
    d.advance(period - 1);
    EXPECT_FALSE(d.cpu_read(IFS0, 4) & (1u << 19));
    d.advance(1);
    EXPECT_TRUE(d.cpu_read(IFS0, 4) & (1u << 19));
    // A flag not cleared stays set; clearing T4IF leaves T1IF alone.
    d.cpu_write(T1CON, 0x8000, 4);
    d.cpu_write(PR1, 100, 4);
    d.advance(10 * period);
    EXPECT_EQ(d.cpu_read(IFS0, 4) & 0x80010, 0x80010u);
    d.cpu_write(IFS0CLR, 1u << 19, 4);
    EXPECT_EQ(d.cpu_read(IFS0, 4) & 0x80010, 0x10u);
}

TEST(Timer, Timer1CountsPeripheralClocksUpToItsPeriod) {
    Handheld hh;
    Device& d = hh.dev;
    d.cpu_write(T1CON, 0x8000, 4);
    d.cpu_write(PR1, 240, 4);
    d.cpu_write(TMR1, 0, 4);
    d.advance(50);
    EXPECT_EQ(d.cpu_read(TMR1, 4), 50u);
    d.advance(190);
    EXPECT_EQ(d.cpu_read(TMR1, 4), 240u);
    EXPECT_FALSE(d.cpu_read(IFS0, 4) & 0x10);
    d.advance(1);  // period PR + 1: the rollover raises T1IF
    EXPECT_EQ(d.cpu_read(TMR1, 4), 0u);
    EXPECT_TRUE(d.cpu_read(IFS0, 4) & 0x10);
}

TEST(Watchdog, TimesOutAfterItsPeriodAndRecordsTheLargestGap) {
    Handheld hh;
    Device& d = hh.dev;
    configure(d);
    EXPECT_EQ(d.wdt().period(), from_ms(2048));
    d.advance(from_ms(1000));
    d.cpu_write(WDTCONSET, 1, 4);
    d.advance(from_ms(1500));
    d.cpu_write(WDTCONSET, 1, 4);
    EXPECT_EQ(d.wdt().largest_gap(), from_ms(1500));
    EXPECT_EQ(d.resets(ResetCause::Watchdog), 0u);
    d.advance(from_ms(2048) - 1);
    EXPECT_FALSE(d.pending_reset());
    d.advance(1);
    EXPECT_EQ(d.resets(ResetCause::Watchdog), 1u);
    EXPECT_EQ(d.take_reset(), ResetCause::Watchdog);
    EXPECT_TRUE(d.peek(0xBF80F600) & (1u << 4)) << "RCON.WDTO";
    EXPECT_EQ(d.wdt().largest_gap(), from_ms(2048)) << "the gap that ended in the time-out counts";
}

TEST(SoftwareReset, NeedsTheUnlockSequenceThenTheRequestThenARead) {
    struct Case {
        const char* name;
        std::vector<uint32_t> keys;
        bool resets;
    };
    const Case cases[] = {
        {"unlock", {0, 0xAA996655, 0x556699AA}, true},
        {"unlock without the leading 0", {0xAA996655, 0x556699AA}, true},
        {"keys swapped", {0, 0x556699AA, 0xAA996655}, false},
        {"a wrong second key", {0, 0xAA996655, 0x556699AB}, false},
        {"no unlock", {}, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Handheld hh;
        Device& d = hh.dev;
        configure(d);
        for (uint32_t k : c.keys) d.cpu_write(SYSKEY, k, 4);
        d.cpu_write(RSWRSTSET, 1, 4);
        EXPECT_FALSE(d.pending_reset()) << "the write alone does not reset";
        d.cpu_read(RSWRST, 4);
        EXPECT_EQ(d.resets(ResetCause::Software), c.resets ? 1u : 0u);
        EXPECT_EQ(d.resetctl().misuses(), c.resets ? 0u : 1u);
        EXPECT_EQ(d.misuse().total(), c.resets ? 0u : 1u) << "the run's ledger says so too";
        if (c.resets) EXPECT_TRUE(d.peek(0xBF80F600) & (1u << 6)) << "RCON.SWR";
    }
}
