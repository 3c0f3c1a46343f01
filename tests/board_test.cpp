// Board support on the virtual device: the pin and peripheral set-up, the busy-wait delay and
// the button sampler, observed through registers, pins and the bus's write log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/board.h"
#include "cpu/native.h"
#include "handheld.h"
#include "pic32/spi.h"

using namespace sim;

namespace {

// Something in the card slot that answers nothing.
struct SilentCard : Card {
    uint32_t exchange(uint32_t, unsigned bits, bool) override { return (1u << bits) - 1; }
};

std::vector<std::string> written_names(const Device& d) {
    std::vector<std::string> names;
    for (auto& w : d.write_log()) names.push_back(d.bus().name_of(w.addr));
    return names;
}

size_t index_of(const std::vector<std::string>& names, const std::string& n, size_t from = 0) {
    for (size_t i = from; i < names.size(); i++)
        if (names[i] == n) return i;
    return SIZE_MAX;
}

}  // namespace

TEST(InitHardware, LeavesEveryRegisterAsTheBoardNeedsIt) {
    Handheld hh;
    DirectFirmware fw(hh.dev);
    inithardware();
    struct Expect {
        const char* name;
        uint32_t addr;
        uint32_t value;
    };
    const Expect table[] = {
        {"TRISA", 0xBF886010, 0xFAE0},   {"TRISB", 0xBF886110, 0x7FEE},  {"TRISC", 0xBF886210, 0xFF9C},
        {"LATA", 0xBF886030, 0x0019},    {"LATB", 0xBF886130, 0},        {"LATC", 0xBF886230, 0},
        {"ANSELA", 0xBF886000, 0},       {"ANSELB", 0xBF886100, 0},      {"ANSELC", 0xBF886200, 0x0004},
        {"CNPDA", 0xBF886060, 0x0381},   {"CNPDB", 0xBF886160, 0},       {"CNPDC", 0xBF886260, 0x0003},
        {"CNPUA", 0xBF886050, 0},        {"CNPUB", 0xBF886150, 0x2002},  {"CNPUC", 0xBF886250, 0},
        {"ODCA", 0xBF886040, 0x0008},    {"RPA8R", 0xBF80FB20, 3},       {"RPA1R", 0xBF80FB04, 4},
        {"RPB0R", 0xBF80FB2C, 2},        {"U2RXR", 0xBF80FA58, 2},       {"SDI2R", 0xBF80FA90, 3},
        {"SPI1CON", 0xBF805800, 0x00018130}, {"SPI1BRG", 0xBF805830, 1}, {"SPI1CON2", 0xBF805840, 0},
        {"SPI2CON", 0xBF805A00, 0x00008260}, {"SPI2BRG", 0xBF805A30, 1}, {"SPI2CON2", 0xBF805A40, 0},
        {"T1CON", 0xBF800600, 0x8000},   {"T4CON", 0xBF800C00, 0x8060},  {"PR4", 0xBF800C20, 3750},
        {"REFOCON", 0xBF80F020, 0x00029200}, {"PMCON", 0xBF807000, 0x8000}, {"PMMODE", 0xBF807010, 0x0200},
        {"PMAEN", 0xBF807050, 0x0400},   {"U2MODE", 0xBF806200, 0x8008}, {"U2BRG", 0xBF806240, 51},
    };
    for (auto& e : table) EXPECT_EQ(hh.dev.peek(e.addr), e.value) << e.name;
    EXPECT_EQ(hh.dev.peek(0xBF806210) & 0x1400, 0x1400u) << "U2STA receiver and transmitter enabled";

    EXPECT_TRUE(hh.dev.pin({PA, 3})) << "LED dark";
    EXPECT_TRUE(hh.dev.pin({PA, 4})) << "power-down line high";
    EXPECT_TRUE(hh.dev.pin({PA, 0})) << "card deselected";
    EXPECT_FALSE(hh.dev.pin({PA, 10})) << "OLED held in reset";
    EXPECT_EQ(hh.dev.bus().unmodelled_total(), 0u);
}

TEST(InitHardware, ConfiguresEachSpiModuleOffAndSwitchesItOnLastThenMapsItsPins) {
    Handheld hh;
    DirectFirmware fw(hh.dev);
    hh.dev.log_writes(true);
    inithardware();
    auto names = written_names(hh.dev);
    auto& log = hh.dev.write_log();
    struct Module {
        const char* con;
        const char* conset;
        uint32_t config;
        std::vector<const char*> later_writes;
        std::vector<const char*> pin_selects;
    };
    const Module modules[] = {
        {"SPI1CON", "SPI1CONSET", 0x00010130, {"SPI1CON2", "SPI1STAT", "SPI1BRG"}, {"RPA8R"}},
        {"SPI2CON", "SPI2CONSET", 0x0260, {"SPI2CON2", "SPI2STAT", "SPI2BRG"}, {"RPA1R", "SDI2R"}},
    };
    for (auto& m : modules) {
        SCOPED_TRACE(m.con);
        size_t zero = index_of(names, m.con);
        ASSERT_NE(zero, SIZE_MAX);
        EXPECT_EQ(log[zero].value, 0u) << "written 0 first";
        ASSERT_EQ(names[zero + 1], m.con);
        EXPECT_EQ(log[zero + 1].value, m.config);
        size_t on = index_of(names, m.conset, zero);
        ASSERT_NE(on, SIZE_MAX);
        EXPECT_EQ(log[on].value, SPI_ON);
        for (auto* w : m.later_writes) {
            size_t i = index_of(names, w, zero);
            EXPECT_TRUE(i > zero && i < on) << w << " between the configuration and ON";
        }
        for (auto* p : m.pin_selects) EXPECT_GT(index_of(names, p), on) << p << " after ON";
    }
    // The OLED reset line ends low: PMA10 is enabled while PMADDR bit 10 is 0.
    EXPECT_FALSE(hh.dev.pin({PA, 10}));
}

TEST(DoDelay, LoadsThePeriodRegisterInChunksOfAtMost0xFFFF) {
    struct Case {
        uint32_t d;
        std::vector<uint32_t> loads;
    };
    const Case cases[] = {
        {240, {240}},
        {65535, {65535}},
        {65536, {65535, 1}},
        {240000, {65535, 65535, 65535, 43395}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.d);
        Handheld hh;
        DirectFirmware fw(hh.dev);
        inithardware();
        hh.dev.log_writes(true);
        Cycle start = hh.dev.now();
        do_delay(c.d);
        Cycle took = hh.dev.now() - start;
        std::vector<uint32_t> loads;
        for (auto& w : hh.dev.write_log())
            if (hh.dev.bus().name_of(w.addr) == "PR1") loads.push_back(w.value);
        EXPECT_EQ(loads, c.loads);
        EXPECT_GE(took, c.d);
        EXPECT_LT(took, c.d + 100 * c.loads.size()) << "a delay lasts only slightly more than asked";
    }
}

TEST(DoDelay, ALongerWaitThanTheWatchdogPeriodDoesNotReset) {
    Handheld hh;
    DirectFirmware fw(hh.dev);
    inithardware();
    EXPECT_NO_THROW(do_delay(3 * kClockHz));  // 3 s against a 2.048 s watchdog
    EXPECT_EQ(hh.dev.resets(ResetCause::Watchdog), 0u);
    EXPECT_LT(hh.dev.wdt().largest_gap(), from_ms(5));
}

TEST(DoDelay, WithoutWatchdogClearsTheDeviceResets) {
    Handheld hh;
    DirectFirmware fw(hh.dev);
    inithardware();
    EXPECT_THROW(
        for (;;) board::nop(),
        FirmwareReset);
    EXPECT_EQ(hh.dev.resets(ResetCause::Watchdog), 1u);
}

TEST(ReadButtons, SamplesPressesAsEdgesBetweenSamples) {
    Handheld hh;
    DirectFirmware fw(hh.dev);
    inithardware();
    readbuttons();
    EXPECT_EQ(butstate, 0u);
    EXPECT_EQ(butpress, 0u);

    hh.buttons.set(Button::B3, true);
    readbuttons();
    EXPECT_EQ(butstate, BUT3);
    EXPECT_EQ(butpress, BUT3);
    readbuttons();  // still held: no new press
    EXPECT_EQ(butstate, BUT3);
    EXPECT_EQ(butpress, 0u);

    hh.buttons.set(Button::B3, false);  // released and pressed again between two samples
    hh.buttons.set(Button::B3, true);
    readbuttons();
    EXPECT_EQ(butpress, 0u);

    hh.buttons.set(Button::B3, false);
    readbuttons();
    EXPECT_EQ(butstate, 0u);

    // Every line at once, including the two early ones and the power button.
    for (Button b : {Button::B1, Button::B2, Button::B3, Button::B4, Button::B5, Button::Power})
        hh.buttons.set(b, true);
    readbuttons();
    EXPECT_EQ(butstate, BUT1 | BUT2 | BUT3 | BUT4 | BUT5 | BUTPOWER);
    EXPECT_EQ(butpress, butstate);
}

TEST(ReadButtons, GivesBothBusesBackWithTheirConfiguration) {
    Handheld hh;
    DirectFirmware fw(hh.dev);
    inithardware();
    SPI2BRG = 0;  // as the card driver leaves it after a mount
    SPI2CONCLR = 0x100;
    hh.buttons.set(Button::B1, true);
    readbuttons();
    EXPECT_EQ(butstate, BUT1);
    EXPECT_TRUE(hh.dev.spi1().on());
    EXPECT_TRUE(hh.dev.spi2().on());
    EXPECT_EQ(hh.dev.peek(0xBF805A30), 0u) << "SPI2's rate untouched";
    EXPECT_EQ(hh.dev.peek(0xBF805A00), 0x8260u);
    EXPECT_EQ(hh.dev.peek(0xBF886210), 0xFF9Cu) << "RC0 and RC1 outputs again";
    EXPECT_EQ(hh.dev.peek(0xBF886010), 0xFAE0u) << "RA1 and RA8 outputs again, RA9 an input";
    EXPECT_FALSE(hh.dev.pin({PC, 1})) << "the OLED chip select keeps its latch level";
}

TEST(CardSense, SamplesTheSlotThroughRa0AndLeavesTheCardDeselected) {
    for (bool card : {false, true}) {
        SCOPED_TRACE(card ? "card in the slot" : "empty slot");
        Handheld hh;
        if (card) hh.slot.insert(std::make_shared<SilentCard>());
        DirectFirmware fw(hh.dev);
        inithardware();
        TRISASET = 1;
        IFS0CLR = T4IF;
        readbuttons();
        uint32_t sense = PORTA & 1;
        TRISACLR = 1;
        EXPECT_EQ(sense, card ? 1u : 0u);
        EXPECT_TRUE(LATA & 1);
        EXPECT_TRUE(hh.dev.pin({PA, 0}));
    }
}

TEST(FastForward, ChangesNoTimingOfABusyWait) {
    struct Run {
        Cycle end;
        std::vector<Device::Write> writes;
        uint64_t skipped;
    };
    auto run = [](bool ff) {
        DeviceConfig cfg;
        cfg.fast_forward = ff;
        Handheld hh(cfg);
        DirectFirmware fw(hh.dev);
        inithardware();
        hh.dev.log_writes(true);
        do_delay(240000);
        do_delay(4800000);
        readbuttons();
        return Run{hh.dev.now(), hh.dev.write_log(), hh.dev.fast_forwarded_cycles()};
    };
    Run off = run(false), on = run(true);
    EXPECT_EQ(off.skipped, 0u);
    EXPECT_GT(on.skipped, 4000000u) << "most of the wait is skipped";
    EXPECT_EQ(on.end, off.end);
    // Every write that is not a watchdog clear happens at the same cycle with the same value.
    auto essential = [](const std::vector<Device::Write>& w) {
        std::vector<std::tuple<Cycle, uint32_t, uint32_t>> out;
        for (auto& x : w)
            if (x.addr != 0x1F800008) out.emplace_back(x.at, x.addr, x.value);
        return out;
    };
    EXPECT_EQ(essential(on.writes), essential(off.writes));
}
