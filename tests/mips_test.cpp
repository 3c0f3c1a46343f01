// The mips backend running cross-built images: the probe image of tests/target (the real
// start-up code and vectors with a probing main) and the bootloader image itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "cpu/image.h"
#include "cpu/mips/backend.h"
#include "cpu/native.h"
#include "device.h"
#include "handheld.h"
#include "screen/text.h"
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
                      0x3C08A001,                  // lui   t0, 0xA001
                      0x3409'0000u | marker,       // ori   t1, zero, marker
                      0xAD09'0000u | ((kMailbox + 0x44) & 0xFFFF),  // sw t1, app_ran - 0x10000(t0)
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
    // What the instruction at EPC must be: a load, a trap (teq), anything (erased flash).
    enum Insn { Load, Trap, Branch, Erased };
    struct Case {
        const char* name;
        uint32_t command;
        uint32_t exccode;
        Insn at_epc;
        bool bd;
    };
    const Case cases[] = {
        {"unaligned load", UnalignedLoad, 4, Load, false},
        {"jump into erased flash", JumpToErased, 10, Erased, false},
        {"unaligned load in a delay slot", DelaySlotFault, 4, Branch, true},
        {"division by zero", DivideByZero, 13, Trap, false},
        {"load from an unmapped address", UnmappedLoad, 7, Load, false},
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
        EXPECT_EQ(bool(m.cause & (1u << 31)), c.bd) << "Cause.BD";
        ASSERT_EQ(m.epc >> 24, 0x9Du) << std::hex << m.epc;
        uint32_t w;
        std::memcpy(&w, dev.bus().flash.data() + (m.epc & 0xFFFFFF), 4);
        switch (c.at_epc) {
            case Load: EXPECT_EQ(w >> 26, 0x23u) << "lw at EPC " << std::hex << m.epc; break;
            case Trap: EXPECT_TRUE((w >> 26) == 0 && (w & 0x3F) == 0x34) << "teq at EPC " << std::hex << m.epc; break;
            case Branch: EXPECT_TRUE((w >> 26) == 0 && (w & 0x3F) == 0x08) << "jr at EPC " << std::hex << m.epc; break;
            case Erased: EXPECT_EQ(m.epc, 0x9D00A000u); break;
        }
        if (c.exccode == 4) EXPECT_EQ(m.badvaddr & 3u, 1u) << "BadVAddr";
    }
}


TEST(MipsProbe, MainReturningEndsInAWatchdogResetAbout2sLater) {
    Device dev;
    std::vector<std::pair<ResetCause, Cycle>> resets;
    dev.add_reset_listener([&](ResetCause c) { resets.emplace_back(c, dev.now()); });
    MipsBackend cpu(dev, kProbeHex);
    resets.clear();
    set_command(dev, Return);
    cpu.run_until(from_ms(3000));
    ASSERT_GE(resets.size(), 1u);
    EXPECT_EQ(resets[0].first, ResetCause::Watchdog);
    // The watchdog was last cleared at power-on; main returns within microseconds of it.
    EXPECT_NEAR(to_seconds(resets[0].second), 2.048, 0.005);
    EXPECT_EQ(mailbox(dev).boots, 2u);
}

TEST(MipsProbe, SoftwareResetRestartsWithRamKeptAndPowerCutClearsIt) {
    Device dev;
    MipsBackend cpu(dev, kProbeHex);
    set_command(dev, SoftwareReset);
    cpu.run_until(from_ms(2));
    Mailbox m = mailbox(dev);
    EXPECT_GT(m.boots, 3u) << "each start resets again, the mailbox surviving";
    EXPECT_NEAR(double(dev.resets(ResetCause::Software)), double(m.boots), 1.0);
    EXPECT_EQ(m.init_ok, 1u);
    EXPECT_EQ(cpu.exceptions(), 0u);

    dev.power_cut();
    cpu.run_until(from_ms(3));  // off: time passes, nothing runs
    EXPECT_EQ(mailbox(dev).boots, 0u);
    dev.power_on();
    cpu.run_until(from_ms(5));
    m = mailbox(dev);
    EXPECT_EQ(m.command, uint32_t(Idle)) << "RAM was lost";
    EXPECT_EQ(m.boots, 1u);
    EXPECT_EQ(m.init_ok, 1u);
}

TEST(MipsProbe, TheApplicationRunsFromTheFlashAsLastProgrammed) {
    Device dev;
    MipsBackend cpu(dev, kProbeHex);
    program_app(dev, 0x1111);
    set_command(dev, CallApplication);
    cpu.run_until(from_ms(5));
    EXPECT_EQ(mailbox(dev).app_ran, 0x1111u);
    EXPECT_EQ(dev.app_starts(), 1u);
    ASSERT_TRUE(dev.app_started().has_value());

    // New code at the same address while the old one is translated and running.
    program_app(dev, 0x2222);
    dev.reset(ResetCause::Software);
    cpu.run_until(from_ms(10));
    EXPECT_EQ(mailbox(dev).app_ran, 0x2222u);
    EXPECT_EQ(dev.app_starts(), 2u) << "the application's own loop is not a new start";
    EXPECT_EQ(dev.resets(ResetCause::Watchdog), 0u) << "the application clears the watchdog";

    cpu.run_until(from_ms(2500));
    EXPECT_EQ(dev.resets(ResetCause::Watchdog), 0u);
    EXPECT_EQ(dev.app_starts(), 2u);
}

// Misaligned word accesses to the SFR page are address errors like anywhere else, though
// aligned ones take a short way to the device; a half-word read of a register gives its low half.
TEST(MipsProbe, SfrWordAccessesFaultWhenMisalignedAndAgreeWithNarrowOnes) {
    struct Case {
        const char* name;
        uint32_t insn;  // run with t2 = 0xBF800000 (WDTCON)
        uint32_t exccode, badvaddr;
    };
    const Case cases[] = {
        {"word load one byte off", 0x8D4B0001, 4, 0xBF800001},   // lw t3, 1(t2)
        {"word load two bytes off", 0x8D4B0002, 4, 0xBF800002},  // lw t3, 2(t2)
        {"word store three bytes off", 0xAD4B0003, 5, 0xBF800003},  // sw t3, 3(t2)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device dev;
        MipsBackend cpu(dev, kProbeHex);
        program_words(dev, 0x1D009000, {0x3C0ABF80, c.insn, 0x1000FFFF, 0x00000000});  // lui t2; insn; b .; nop
        set_command(dev, CallApplication);
        cpu.run_until(from_ms(5));
        Mailbox m = mailbox(dev);
        EXPECT_GE(m.exceptions, 1u);
        EXPECT_EQ((m.cause >> 2) & 0x1F, c.exccode) << std::hex << m.cause;
        EXPECT_EQ(m.badvaddr, c.badvaddr) << std::hex << m.badvaddr;
        EXPECT_EQ(m.epc, 0x9D009004u) << std::hex << m.epc;
    }

    // DEVID read as a word through KSEG1 (the short way), by its low half and through KSEG0
    // (the emulator's own way): the word goes to app_ran, how far the others differ to result.
    Device dev;
    MipsBackend cpu(dev, kProbeHex);
    program_words(dev, 0x1D009000,
                  {
                      0x3C0ABF81,  // lui   t2, 0xBF81
                      0x3C0C9F81,  // lui   t4, 0x9F81
                      0x8D4BF220,  // lw    t3, -0xDE0(t2)   DEVID, 0xBF80F220
                      0x954DF220,  // lhu   t5, -0xDE0(t2)   its low half
                      0x8D8EF220,  // lw    t6, -0xDE0(t4)   through KSEG0
                      0x316FFFFF,  // andi  t7, t3, 0xFFFF
                      0x01ED7826,  // xor   t7, t7, t5       0 when the halves agree
                      0x01CB7026,  // xor   t6, t6, t3       0 when KSEG0 and KSEG1 agree
                      0x01EE7825,  // or    t7, t7, t6
                      0x3C08A001,  // lui   t0, 0xA001
                      0xAD0F0000u | ((kMailbox + 0x40) & 0xFFFF),  // sw t7, result - 0x10000(t0)
                      0xAD0B0000u | ((kMailbox + 0x44) & 0xFFFF),  // sw t3, app_ran - 0x10000(t0)
                      0x1000FFFF,  // b     .
                      0x00000000,  // nop
                  });
    set_command(dev, CallApplication);
    cpu.run_until(from_ms(5));
    EXPECT_EQ(mailbox(dev).app_ran, 0x0661A053u) << std::hex << mailbox(dev).app_ran;
    EXPECT_EQ(mailbox(dev).result, 0u) << std::hex << mailbox(dev).result;
    EXPECT_EQ(cpu.exceptions(), 0u);
}

TEST(MipsProbe, TimeFollowsTheInstructionsAndRunsAreDeterministic) {
    auto run = [](uint32_t command, Cycle until, uint64_t& instructions, uint64_t& clears) {
        Device dev;
        MipsBackend cpu(dev, kProbeHex);
        set_command(dev, command);
        cpu.run_until(until);
        instructions = cpu.instructions();
        clears = dev.wdt().clears();
        return mailbox(dev);
    };
    uint64_t i1, i2, c1, c2;
    run(Idle, from_ms(10), i1, c1);
    run(Idle, from_ms(10), i2, c2);
    EXPECT_EQ(i1, i2);
    EXPECT_EQ(c1, c2);
    // The idle loop: a few instructions and one SFR write per watchdog clear.
    EXPECT_GT(c1, 0u);
    EXPECT_NEAR(double(i1 + 2 * c1), double(from_ms(10)), double(from_ms(10)) * 0.01);

    // Pure compute: one cycle per instruction.
    run(Compute, from_ms(20), i1, c1);
    EXPECT_NEAR(double(i1), double(from_ms(20)), double(from_ms(20)) * 0.01);
}

TEST(MipsImageLoading, MissingOrBadImagesAreRefusedAndLeaveFlashAlone) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / "plover_mips_test";
    fs::create_directories(dir);
    auto write = [&](const char* name, const std::string& text) {
        std::ofstream(dir / name) << text;
        return (dir / name).string();
    };
    struct Case {
        const char* name;
        std::string path;
        const char* message;
    };
    const Case cases[] = {
        {"missing file", (dir / "none.hex").string(), "cannot read"},
        {"bad checksum", write("sum.hex", ":0400000001020304F1\n:00000001FF\n"), ":1: checksum"},
        {"not a record", write("text.hex", ":00000001FF\nhello\n"), "record after"},
        {"no end record", write("noend.hex", ":020000041D00DD\n:0400000001020304F2\n"), "no end-of-file"},
        {"data in RAM", write("ram.hex", ":020000040000FA\n:0400000001020304F2\n:00000001FF\n"), "outside program and boot flash"},
        {"unknown record type", write("type.hex", ":00000007F9\n:00000001FF\n"), "unknown record type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device dev;
        dev.bus().flash[0x9000] = 0x5A;
        try {
            MipsBackend cpu(dev, c.path);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(dev.bus().flash[0x9000], 0x5A) << "flash untouched";
    }
    // A good file with a record in boot flash and one in program flash.
    std::string good = write("good.hex", ":020000041FC01B\n:040BF000FFFFFFCF35\n:020000041D00DD\n:040010001122334442\n:00000001FF\n");
    Device dev;
    program_hex_file(dev, good);
    EXPECT_EQ(dev.bus().boot[0xBF3], 0xCF);
    EXPECT_EQ(dev.bus().flash[0x10], 0x11);
    EXPECT_EQ(dev.bus().flash[0x13], 0x44);
    EXPECT_EQ(dev.bus().flash[0x9000], 0xFF) << "the rest is erased";
}

}  // namespace
}  // namespace sim

// The bootloader image itself on the mips backend, against the native build of the same code.

namespace sim {
namespace {

const std::string kPloverHex = PLOVER_BUILD_DIR "/firmware/plover.hex";

std::vector<TextRun> screen_at(Handheld& hh, Backend& cpu, Cycle t) {
    cpu.run_until(t);
    return read_text(hh.panel.picture());
}

std::string describe(const std::vector<TextRun>& runs) {
    std::string s;
    for (auto& r : runs) s += "(" + std::to_string(r.x) + "," + std::to_string(r.y) + ") " + r.text + "\n";
    return s;
}

bool same(const std::vector<TextRun>& a, const std::vector<TextRun>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].x != b[i].x || a[i].y != b[i].y || a[i].fg != b[i].fg || a[i].bg != b[i].bg || a[i].text != b[i].text)
            return false;
    return true;
}

// The prompt, then (nobody pressing a button, an erased application region) the bad-checksum
// warning; then TRY starts the erased application, whose first word is a reserved instruction:
// the exception resets the device and the prompt comes back.
TEST(MipsFirmware, BootsToTheSameScreensAsTheNativeBuild) {
    const Cycle moments[] = {from_ms(500), from_ms(2500)};
    std::vector<std::vector<TextRun>> native, mips;
    {
        Handheld hh;
        NativeBackend cpu(hh.dev);
        for (Cycle t : moments) native.push_back(screen_at(hh, cpu, t));
    }
    Handheld hh;
    MipsBackend cpu(hh.dev, kPloverHex);
    for (Cycle t : moments) mips.push_back(screen_at(hh, cpu, t));
    ASSERT_TRUE(find_text(hh.panel.picture(), "WARNING!")) << describe(mips[1]);
    for (size_t i = 0; i < mips.size(); i++) {
        EXPECT_FALSE(mips[i].empty());
        EXPECT_TRUE(same(native[i], mips[i])) << "native:\n" << describe(native[i]) << "mips:\n" << describe(mips[i]);
    }
    EXPECT_EQ(hh.dev.bus().unmodelled_total(), 0u);
    EXPECT_EQ(cpu.exceptions(), 0u);
}

TEST(MipsFirmware, StartingAnErasedApplicationEndsInAResetAndThePrompt) {
    Handheld hh;
    MipsBackend cpu(hh.dev, kPloverHex);
    cpu.run_until(from_ms(2500));
    ASSERT_TRUE(find_text(hh.panel.picture(), "WARNING!"));
    hh.buttons.press(Button::B3, hh.dev.now(), from_ms(100));  // TRY
    cpu.run_until(from_ms(2700));
    EXPECT_EQ(hh.dev.app_starts(), 1u);
    EXPECT_EQ(cpu.last_exception_code(), 10u) << "reserved instruction (erased flash)";
    EXPECT_EQ(hh.dev.resets(ResetCause::Software), 1u);
    cpu.run_until(from_ms(3200));
    EXPECT_TRUE(find_text(hh.panel.picture(), "Press for"));
}

TEST(MipsFirmware, AnApplicationThatReturnsIsResetByTheWatchdog) {
    Handheld hh;
    std::vector<std::pair<ResetCause, Cycle>> resets;
    hh.dev.add_reset_listener([&](ResetCause c) { resets.emplace_back(c, hh.dev.now()); });
    MipsBackend cpu(hh.dev, kPloverHex);
    resets.clear();
    program_words(hh.dev, 0x1D009000, {0x03E00008, 0x00000000});  // jr ra; nop
    cpu.run_until(from_ms(2500));
    ASSERT_TRUE(find_text(hh.panel.picture(), "WARNING!"));
    hh.buttons.press(Button::B3, hh.dev.now(), from_ms(100));
    cpu.run_until(from_ms(2700));
    ASSERT_TRUE(hh.dev.app_started());
    Cycle started = *hh.dev.app_started();
    cpu.run_until(from_ms(5500));
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].first, ResetCause::Watchdog);
    // 2.048 s after the last clear, which came shortly before the start (the starting screen
    // is drawn after it).
    EXPECT_LE(to_seconds(resets[0].second - started), 2.048);
    EXPECT_GE(to_seconds(resets[0].second - started), 1.9);
    EXPECT_EQ(cpu.exceptions(), 0u);
}

}  // namespace
}  // namespace sim
