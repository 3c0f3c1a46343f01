// The mips backend running cross-built images: the probe image of tests/target (the real
// start-up code and vectors with a probing main) and the bootloader image itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "cpu/image.h"
#include "cpu/mips.h"
#include "device.h"
#include "pic32/wdt.h"

namespace sim {
namespace {

const std::string kProbeHex = PLOVER_BUILD_DIR "/firmware/test/probe.hex";

// The probe's mailbox in RAM (tests/target/probe.cpp).
struct Mailbox {
    uint32_t command, boots, exceptions;
    uint32_t cause, status, epc, badvaddr;
    uint32_t init_ok, sp, gp;
    uint32_t st_main, ebase, intctl, cause_main;
    uint32_t argc, argv, result, app_ran;
};
constexpr uint32_t kMailbox = 0xC000;

enum Command : uint32_t {
    Idle = 0, UnalignedLoad = 1, JumpToErased = 2, Return = 3, Compute = 4, SoftwareReset = 5,
    DelaySlotFault = 6, CallApplication = 7, DivideByZero = 8, UnmappedLoad = 9,
};

Mailbox mailbox(Device& dev) {
    Mailbox m;
    std::memcpy(&m, dev.bus().ram.data() + kMailbox, sizeof m);
    return m;
}

void set_command(Device& dev, uint32_t c) { std::memcpy(dev.bus().ram.data() + kMailbox, &c, 4); }

// Puts words into program flash behind the CPU's back, the way the flash controller does.
void program_words(Device& dev, uint32_t phys_addr, std::initializer_list<uint32_t> words) {
    uint32_t a = phys_addr;
    for (uint32_t w : words) {
        std::memcpy(dev.bus().flash.data() + (a - kFlashBase), &w, 4);
        a += 4;
    }
    dev.flash_changed(phys_addr, uint32_t(4 * words.size()));
}

// A stand-in application at 0x9D009000: stores `marker` in the mailbox's app_ran word, then
// clears the watchdog forever.
void program_app(Device& dev, uint16_t marker) {
    program_words(dev, 0x1D009000,
                  {
                      0x3C08A000,                  // lui   t0, 0xA000
                      0x3409'0000u | marker,       // ori   t1, zero, marker
                      0xAD09'0000u | (kMailbox + 0x44),  // sw    t1, app_ran(t0)
                      0x3C0ABF80,                  // lui   t2, 0xBF80
                      0x240B0001,                  // addiu t3, zero, 1
                      0xAD4B0008,                  // sw    t3, 8(t2)    WDTCONSET = 1
                      0x1000FFFE,                  // b     .-4
                      0x00000000,                  // nop
                  });
}

TEST(MipsProbe, StartUpStateAtMain) {
    Device dev;
    MipsBackend cpu(dev, kProbeHex);
    cpu.run_until(from_ms(5));
    Mailbox m = mailbox(dev);
    EXPECT_EQ(m.boots, 1u);
    EXPECT_EQ(m.init_ok, 1u) << "initialised data copied and zero-initialised data cleared";
    EXPECT_EQ(m.gp, 0xA0007FF0u);
    EXPECT_LE(m.sp, 0xA000FFF8u);
    EXPECT_GT(m.sp, 0xA000FF00u);
    EXPECT_EQ(m.argc, 0u);
    EXPECT_EQ(m.argv, 0u);
    EXPECT_EQ(m.ebase & 0xFFFFF000u, 0x9D000000u);
    EXPECT_EQ((m.intctl >> 5) & 0x1F, 1u) << "vector spacing 32 bytes";
    EXPECT_TRUE(m.cause_main & (1u << 23)) << "Cause.IV";
    // Status: BEV cleared after _on_bootstrap; ERL, EXL, IE clear.
    EXPECT_EQ(m.st_main & ((1u << 22) | 0x7u), 0u) << std::hex << m.st_main;
    EXPECT_EQ(cpu.exceptions(), 0u);
    EXPECT_EQ(dev.resets(ResetCause::Software), 0u);
}

TEST(MipsProbe, ExceptionsEnterTheVectorAndEndInAReset) {
    struct Case {
        const char* name;
        uint32_t command;
        uint32_t exccode;
    };
    const Case cases[] = {
        {"unaligned load", UnalignedLoad, 4},
        {"jump into erased flash", JumpToErased, 10},
        {"unaligned load in a delay slot", DelaySlotFault, 4},
        {"division by zero", DivideByZero, 13},
        {"load from an unmapped address", UnmappedLoad, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device dev;
        MipsBackend cpu(dev, kProbeHex);
        set_command(dev, c.command);
        cpu.run_until(from_ms(20));
        Mailbox m = mailbox(dev);
        EXPECT_GE(m.exceptions, 1u);
        EXPECT_EQ((m.cause >> 2) & 0x1F, c.exccode) << std::hex << m.cause;
        EXPECT_TRUE(m.status & 2u) << "Status.EXL";
        EXPECT_GE(m.boots, 2u) << "started again after the reset";
        EXPECT_GE(dev.resets(ResetCause::Software), 1u);
        EXPECT_EQ(m.init_ok, 1u) << "data initialised again at the new start";
        printf("%s: epc %08x cause %08x bad %08x boots %u\n", c.name, m.epc, m.cause, m.badvaddr, m.boots);
    }
}

}  // namespace
}  // namespace sim
