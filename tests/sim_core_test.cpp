// The virtual device's core: event order, the bus's companion registers and loud unmodelled
// accesses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/regs.h"
#include "core/scheduler.h"
#include "handheld.h"

using namespace sim;

TEST(Scheduler, SameCycleEventsRunByClassThenBySchedulingOrder) {
    Scheduler s;
    std::string order;
    s.at(10, EventClass::Script, [&] { order += "s"; });
    s.at(10, EventClass::Input, [&] { order += "i1"; });
    s.at(5, EventClass::Script, [&] { order += "early"; });
    s.at(10, EventClass::Hardware, [&] { order += "h"; });
    s.at(10, EventClass::Input, [&] { order += "i2"; });
    auto gone = s.at(10, EventClass::Input, [&] { order += "cancelled"; });
    EXPECT_TRUE(s.cancel(gone));
    s.run_due(9);
    EXPECT_EQ(order, "early");
    s.run_due(10);
    EXPECT_EQ(order, "earlyhi1i2s");
    EXPECT_EQ(s.pending(), 0u);
}

TEST(Scheduler, EventsScheduledByDueEventsForTheSameCycleRunToo) {
    Scheduler s;
    int n = 0;
    s.at(3, EventClass::Input, [&] { s.at(3, EventClass::Input, [&] { n += 10; }); n += 1; });
    s.run_due(3);
    EXPECT_EQ(n, 11);
}

TEST(Bus, CompanionRegistersClearSetAndInvertOnEveryKindOfRegister) {
    Handheld hh;
    Device& d = hh.dev;
    struct Case {
        const char* name;
        uint32_t addr;
    };
    // A port register, a timer register, an SPI control register and an interrupt flag register.
    for (Case c : {Case{"LATB", 0xBF886130}, Case{"PR4", 0xBF800C20}, Case{"SPI2BRG", 0xBF805A30},
                   Case{"IEC0", 0xBF881060}}) {
        SCOPED_TRACE(c.name);
        d.cpu_write(c.addr, 0x0F0, 4);
        d.cpu_write(c.addr + 4, 0x030, 4);  // CLR
        EXPECT_EQ(d.cpu_read(c.addr, 4), 0x0C0u);
        d.cpu_write(c.addr + 8, 0x101, 4);  // SET
        EXPECT_EQ(d.cpu_read(c.addr, 4), 0x1C1u);
        d.cpu_write(c.addr + 12, 0x181, 4);  // INV
        EXPECT_EQ(d.cpu_read(c.addr, 4), 0x040u);
        EXPECT_EQ(d.bus().name_of(c.addr + 8), std::string(c.name) + "SET");
    }
    EXPECT_EQ(d.bus().unmodelled_total(), 0u);
}

TEST(Bus, UnmodelledAccessesAreCountedAndHarmless) {
    Handheld hh;
    Device& d = hh.dev;
    EXPECT_EQ(d.cpu_read(0xBF80A000, 4), 0u);  // nothing lives there
    d.cpu_write(0xBF80A000, 5, 4);
    d.cpu_write(0xBF80A004, 5, 4);
    EXPECT_EQ(d.bus().unmodelled_total(), 3u);
    ASSERT_EQ(d.bus().unmodelled().count(0x1F80A000), 1u);
    EXPECT_EQ(d.bus().unmodelled().at(0x1F80A000).reads, 1u);
    EXPECT_EQ(d.bus().unmodelled().at(0x1F80A000).writes, 1u);
}

TEST(Bus, FlashIsReadOnlyToTheCpuAndErasedAtStart) {
    Handheld hh;
    Device& d = hh.dev;
    EXPECT_EQ(d.cpu_read(0x9D008000, 4), 0xFFFFFFFFu);
    EXPECT_EQ(d.cpu_read(0xBFC00000, 1), 0xFFu);
    d.cpu_write(0x9D008000, 0, 4);
    EXPECT_EQ(d.cpu_read(0x9D008000, 4), 0xFFFFFFFFu);
    EXPECT_EQ(d.bus().flash_write_attempts(), 1u);
    d.cpu_write(0xA0000010, 0x12345678, 4);  // RAM through KSEG1
    EXPECT_EQ(d.cpu_read(0x80000010, 2), 0x5678u);  // the same bytes through KSEG0
}

// The firmware's register table (board/regs.h) and the models' tables name every register at
// the same address, with the same CLR/SET/INV companions.
TEST(RegisterTable, EveryFirmwareRegisterIsTheModelsRegisterOfThatName) {
    struct Entry {
        const char* name;
        uint32_t addr;
        bool companions;
    };
#define PLOVER_WITH_COMPANIONS(name, addr) {#name, addr, true},
#define PLOVER_PLAIN(name, addr) {#name, addr, false},
    const Entry table[] = {PLOVER_SFR_TABLE(PLOVER_WITH_COMPANIONS, PLOVER_PLAIN)};
#undef PLOVER_WITH_COMPANIONS
#undef PLOVER_PLAIN
    sim::Device dev;
    for (const Entry& e : table) {
        uint32_t p = sim::phys(e.addr);
        EXPECT_EQ(e.addr, sim::kKseg1 | p) << e.name << ": a KSEG1 address";
        EXPECT_EQ(dev.bus().name_of(p), e.name);
        std::string set = dev.bus().name_of(p + sim::kSetOffset);
        if (e.companions)
            EXPECT_EQ(set, std::string(e.name) + "SET");
        else
            EXPECT_NE(set, std::string(e.name) + "SET") << e.name << " has no companions";
    }
}
