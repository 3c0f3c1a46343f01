// The flash controller model on its own (register writes from the test), and do_flash, the
// firmware's one flash operation, against it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "cpu/native.h"
#include "flash/flash.h"
#include "handheld.h"
#include "pic32/nvm.h"
#include "script/runner.h"
#include "script/script.h"

using namespace sim;

namespace {
constexpr uint32_t kNvmCon = 0xBF80F400, kNvmConClr = 0xBF80F404, kNvmConSet = 0xBF80F408;
constexpr uint32_t kNvmKey = 0xBF80F410, kNvmAddr = 0xBF80F420, kNvmData = 0xBF80F430;
constexpr uint32_t kNvmSrc = 0xBF80F440, kLatA = 0xBF886030;
constexpr uint32_t kKey1 = 0xAA996655, kKey2 = 0x556699AA;

uint8_t* flash_at(Device& d, uint32_t phys_addr) { return d.bus().flash.data() + (phys_addr - kFlashBase); }

uint32_t flash_word_at(Device& d, uint32_t phys_addr) {
    uint32_t w;
    std::memcpy(&w, flash_at(d, phys_addr), 4);
    return w;
}

// The documented sequence, with a hook for one extra step between the key and WR.
struct Unlock {
    uint32_t key1 = kKey1, key2 = kKey2;
    bool wren = true;
    bool write_between = false;  // a register write between the second key and WR
};

void start(Device& d, uint32_t op, uint32_t addr, Unlock u = {}) {
    d.cpu_write(kNvmAddr, addr, 4);
    d.cpu_write(kNvmCon, op | (u.wren ? 0x4000u : 0u), 4);
    d.cpu_write(kNvmKey, u.key1, 4);
    d.cpu_write(kNvmKey, u.key2, 4);
    if (u.write_between) d.cpu_write(kLatA, 0, 4);
    d.cpu_write(kNvmConSet, 0x8000, 4);
}

bool wr(Device& d) { return d.cpu_read(kNvmCon, 4) & 0x8000; }

void run_out(Device& d) {
    while (wr(d)) d.advance(100);
    d.cpu_write(kNvmConClr, 0x4000, 4);
}

}  // namespace

TEST(NvmModel, BrokenUnlockStartsNothingAndIsRecorded) {
    struct Case {
        const char* what;
        Unlock u;
    };
    const Case cases[] = {
        {"wrong first key", {0xAA996656, kKey2, true, false}},
        {"wrong second key", {kKey1, 0x556699AB, true, false}},
        {"keys swapped", {kKey2, kKey1, true, false}},
        {"WREN clear", {kKey1, kKey2, false, false}},
        {"a write between the key and WR", {kKey1, kKey2, true, true}},
    };
    for (auto& c : cases) {
        Handheld hh;
        Device& d = hh.dev;
        std::vector<uint8_t> before = d.bus().flash;
        start(d, 4, 0x1D008000, c.u);
        EXPECT_FALSE(wr(d)) << c.what;
        d.advance(from_ms(30));
        EXPECT_EQ(d.bus().flash, before) << c.what;
        EXPECT_EQ(d.nvm().misuses().size(), 1u) << c.what;
        EXPECT_TRUE(d.nvm().log().empty()) << c.what;
    }
}

TEST(NvmModel, AReadBetweenTheKeysDoesNotBreakTheSequenceButAWriteDoes) {
    Handheld hh;
    Device& d = hh.dev;
    std::memset(flash_at(d, 0x1D008000), 0, 2048);
    d.cpu_write(kNvmAddr, 0x1D008000, 4);
    d.cpu_write(kNvmCon, 0x4004, 4);
    d.cpu_write(kNvmKey, kKey1, 4);
    d.cpu_write(0xBF80F440, 0, 4);  // NVMSRCADDR: a write between the two keys
    d.cpu_write(kNvmKey, kKey2, 4);
    d.cpu_write(kNvmConSet, 0x8000, 4);
    EXPECT_FALSE(wr(d));
    EXPECT_EQ(d.nvm().misuses().size(), 1u);
    // Again, with only a read of NVMCON between the keys and WR.
    d.cpu_write(kNvmKey, kKey1, 4);
    d.cpu_write(kNvmKey, kKey2, 4);
    (void)d.cpu_read(kNvmCon, 4);
    d.cpu_write(kNvmConSet, 0x8000, 4);
    EXPECT_TRUE(wr(d));
    run_out(d);
    EXPECT_EQ(flash_at(d, 0x1D008000)[0], 0xFF);
    EXPECT_EQ(flash_at(d, 0x1D0083FF)[0], 0xFF);
    EXPECT_EQ(flash_at(d, 0x1D008400)[0], 0x00);
}

TEST(NvmModel, RefusesUnalignedAndOutOfRangeTargets) {
    struct Case {
        uint32_t op, addr;
    };
    const Case cases[] = {
        {1, 0x1D008002},  {3, 0x1D008040}, {4, 0x1D008200},  // not aligned to the operation's size
        {4, 0x1FC00000},  {1, 0x1FC00BF0}, {3, 0x1FC00000},  // boot flash and configuration words
        {4, 0x1D040000},  {1, 0x1D040000}, {3, 0x00001000},  // past program flash, RAM
        {5, 0x1D000000},  {2, 0x1D008000}, {6, 0x1D008000},  // erase-all, reserved codes
    };
    for (auto& c : cases) {
        Handheld hh;
        Device& d = hh.dev;
        std::vector<uint8_t> flash = d.bus().flash, boot = d.bus().boot;
        d.cpu_write(kNvmData, 0, 4);
        start(d, c.op, c.addr);
        d.advance(from_ms(30));
        EXPECT_FALSE(wr(d));
        EXPECT_EQ(d.bus().flash, flash) << c.op << " at " << std::hex << c.addr;
        EXPECT_EQ(d.bus().boot, boot);
        EXPECT_EQ(d.nvm().misuses().size(), 1u) << c.op << " at " << std::hex << c.addr;
        EXPECT_EQ(d.nvm().outside_app_region(), 0u);
    }
}

TEST(NvmModel, ProgrammingOnlyClearsBitsAndErasingSetsThePage) {
    Handheld hh;
    Device& d = hh.dev;
    d.cpu_write(kNvmData, 0xF0F0A5A5, 4);
    start(d, 1, 0x1D010000);
    run_out(d);
    EXPECT_EQ(flash_word_at(d, 0x1D010000), 0xF0F0A5A5u);
    EXPECT_EQ(d.nvm().and_conflicts(), 0u);
    // A second program over it can only clear more bits.
    d.cpu_write(kNvmData, 0x0FFF5AFF, 4);
    start(d, 1, 0x1D010000);
    run_out(d);
    EXPECT_EQ(flash_word_at(d, 0x1D010000), 0xF0F0A5A5u & 0x0FFF5AFF);
    EXPECT_EQ(d.nvm().and_conflicts(), 2u);  // bytes 0x0F and 0x5A asked 1s back; 0xFF bytes are fine
    // A row from RAM: 0xFF bytes leave what is there.
    uint8_t row[128];
    std::memset(row, 0xFF, sizeof row);
    row[0] = 0x12;
    row[127] = 0x34;
    std::memcpy(d.bus().ram.data() + 0x2000, row, sizeof row);
    d.cpu_write(kNvmSrc, 0xA0002000, 4);  // KSEG1 address: the controller takes it as physical
    start(d, 3, 0x1D010000);
    run_out(d);
    EXPECT_EQ(flash_at(d, 0x1D010000)[0], 0x12 & 0xA5);
    EXPECT_EQ(flash_at(d, 0x1D010000)[3], 0xF0 & 0x0F);
    EXPECT_EQ(flash_at(d, 0x1D01007F)[0], 0x34);
    EXPECT_EQ(flash_at(d, 0x1D010080)[0], 0xFF);
    // Erase: the whole page, and only it.
    flash_at(d, 0x1D0103FF)[0] = 0;
    flash_at(d, 0x1D010400)[0] = 0;
    start(d, 4, 0x1D010000);
    run_out(d);
    for (uint32_t a = 0x1D010000; a < 0x1D010400; a++) ASSERT_EQ(flash_at(d, a)[0], 0xFF) << std::hex << a;
    EXPECT_EQ(flash_at(d, 0x1D010400)[0], 0x00);
    EXPECT_EQ(d.nvm().count(Nvm::Kind::Word), 2u);
    EXPECT_EQ(d.nvm().count(Nvm::Kind::Row), 1u);
    EXPECT_EQ(d.nvm().count(Nvm::Kind::PageErase), 1u);
    EXPECT_TRUE(d.nvm().misuses().empty());
}

TEST(NvmModel, WrReadsOneForTheOperationsDurationAndTheFlashChangesAtItsEnd) {
    struct Case {
        uint32_t op, addr;
        Nvm::Kind kind;
        bool older;
        Cycle duration;
    };
    const Case cases[] = {
        {1, 0x1D008000, Nvm::Kind::Word, false, 1233},
        {3, 0x1D008000, Nvm::Kind::Row, false, 20025},
        {4, 0x1D008000, Nvm::Kind::PageErase, false, 60033},
        {1, 0x1D008000, Nvm::Kind::Word, true, from_us(40)},
        {3, 0x1D008000, Nvm::Kind::Row, true, from_us(4500)},
        {4, 0x1D008000, Nvm::Kind::PageErase, true, from_ms(20)},
    };
    for (auto& c : cases) {
        Handheld hh;
        Device& d = hh.dev;
        if (c.older) d.nvm().set_timing(NvmTiming::older());
        std::vector<std::pair<uint32_t, uint32_t>> changes;
        d.add_flash_listener([&](uint32_t a, uint32_t n) { changes.push_back({a, n}); });
        std::memset(flash_at(d, c.addr), 0x00, 1024);  // so that an erase shows
        d.cpu_write(kNvmData, 0, 4);
        start(d, c.op, c.addr);
        Cycle t0 = d.now();
        ASSERT_TRUE(wr(d));
        d.advance(c.duration - 2);
        EXPECT_TRUE(wr(d));
        EXPECT_TRUE(changes.empty());
        if (c.kind == Nvm::Kind::PageErase) EXPECT_EQ(flash_at(d, c.addr)[0], 0x00);
        d.advance(2);
        EXPECT_FALSE(wr(d));
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].first, c.addr);
        ASSERT_EQ(d.nvm().log().size(), 1u);
        auto& op = d.nvm().log()[0];
        EXPECT_EQ(op.kind, c.kind);
        EXPECT_EQ(op.start, t0);
        EXPECT_EQ(op.end, t0 + c.duration);
        EXPECT_TRUE(op.completed);
        if (c.kind == Nvm::Kind::PageErase) EXPECT_EQ(flash_at(d, c.addr)[0], 0xFF);
    }
}

TEST(NvmModel, CountsOperationsOutsideTheApplicationRegionAndCutsOffOnReset) {
    Handheld hh;
    Device& d = hh.dev;
    start(d, 4, 0x1D007C00);  // the bootloader's last page: allowed, but noted
    run_out(d);
    EXPECT_EQ(d.nvm().outside_app_region(), 1u);
    start(d, 4, 0x1D03FC00);
    run_out(d);
    EXPECT_EQ(d.nvm().outside_app_region(), 1u);
    // A reset in the middle of an erase: the page keeps its content.
    flash_at(d, 0x1D020000)[5] = 0x11;
    start(d, 4, 0x1D020000);
    d.advance(1000);
    d.reset(ResetCause::Watchdog);
    d.advance(from_ms(5));
    EXPECT_EQ(flash_at(d, 0x1D020000)[5], 0x11);
    EXPECT_FALSE(wr(d));
    ASSERT_EQ(d.nvm().log().size(), 3u);
    EXPECT_FALSE(d.nvm().log()[2].completed);
}

TEST(NvmModel, OperationsMadeToFail) {
    // A row program of 0x00 over erased flash, and an erase of a page of 0x00, each failing one way.
    struct Case {
        Nvm::FaultKind kind;
        uint32_t op;
        uint32_t mask;
        uint32_t error_bits;  // NVMCON afterwards
        uint32_t word;        // each word of the target afterwards
    };
    using F = Nvm::FaultKind;
    const Case cases[] = {
        {F::WriteError, 3, 0xFFFFFFFF, Nvm::WRERR, 0xFFFFFFFF}, {F::LowVoltage, 3, 0xFFFFFFFF, Nvm::LVDERR, 0xFFFFFFFF},
        {F::Unprogrammed, 3, 0x00000101, 0, 0x00000101},       {F::WriteError, 4, 0xFFFFFFFF, Nvm::WRERR, 0x00000000},
        {F::Unprogrammed, 4, 0x80000000, 0, 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(Nvm::fault_name(c.kind)) + " op " + std::to_string(c.op));
        Handheld hh;
        Device& d = hh.dev;
        std::memset(d.bus().ram.data() + 0x2000, 0, 128);
        d.cpu_write(kNvmSrc, 0x00002000, 4);
        const uint32_t target = c.op == 3 ? 0x1D009000 : 0x1D00A000;
        if (c.op == 4) std::memset(flash_at(d, target), 0, 1024);
        d.nvm().fail_at(1, {c.kind, c.mask});  // the second operation from now
        start(d, 1, 0x1D008000);               // the first: a word program, untouched
        run_out(d);
        EXPECT_EQ(d.peek(kNvmCon) & (Nvm::WRERR | Nvm::LVDERR), 0u);
        start(d, c.op, target);
        run_out(d);
        EXPECT_EQ(d.peek(kNvmCon) & (Nvm::WRERR | Nvm::LVDERR), c.error_bits);
        const uint32_t size = c.op == 3 ? 128 : 1024;
        for (uint32_t a = target; a < target + size; a += 4) ASSERT_EQ(flash_word_at(d, a), c.word) << std::hex << a;
        EXPECT_EQ(d.nvm().faults_fired(), 1u);
        EXPECT_EQ(d.nvm().log().back().fault, c.kind);
        // The error bits cannot be written away; a no-operation clears them, unlogged.
        d.cpu_write(kNvmConClr, Nvm::WRERR | Nvm::LVDERR, 4);
        EXPECT_EQ(d.peek(kNvmCon) & (Nvm::WRERR | Nvm::LVDERR), c.error_bits);
        start(d, 0, 0);
        run_out(d);
        EXPECT_EQ(d.peek(kNvmCon) & (Nvm::WRERR | Nvm::LVDERR), 0u);
        EXPECT_EQ(d.nvm().log().size(), 2u);
        EXPECT_TRUE(d.nvm().misuses().empty());
    }
}

TEST(NvmModel, AScriptMakesTheNthOperationFail) {
    using namespace sim::script;
    ParseError err;
    for (const char* bad : {"flash-fault", "flash-fault melt", "flash-fault wrerr op 0", "flash-fault wrerr bits 1",
                            "flash-fault unprogrammed bits 0", "flash-fault unprogrammed bits 1FFFFFFFF",
                            "flash-fault lvderr op 2 op 3"})
        EXPECT_FALSE(parse_script(bad, "-e", true, &err)) << bad;
    auto script = parse_script("flash-fault unprogrammed op 2 bits 0x0000FF00", "-e", true, &err);
    ASSERT_TRUE(script) << err.message();
    Handheld hh;
    NativeBackend be(hh.dev);
    Runner runner(hh, be, RunOptions{});
    ASSERT_EQ(runner.run(*script).status, kPassed);
    Device& d = hh.dev;
    for (uint32_t a : {0x1D008000u, 0x1D008004u}) {
        d.cpu_write(kNvmData, 0, 4);
        start(d, 1, a);
        run_out(d);
    }
    EXPECT_EQ(flash_word_at(d, 0x1D008000), 0u);
    EXPECT_EQ(flash_word_at(d, 0x1D008004), 0x0000FF00u);
    EXPECT_EQ(d.peek(kNvmCon) & (Nvm::WRERR | Nvm::LVDERR), 0u);
}

// do_flash, the firmware's side.
TEST(DoFlash, RunsTheUnlockedSequenceAndLeavesWrenClear) {
    for (uint32_t op : {NVMOP_WORD, NVMOP_ROW, NVMOP_PAGE}) {
        Handheld hh;
        Device& d = hh.dev;
        DirectFirmware fw(d);
        inithardware();
        NVMADDR = 0x1D009000;
        NVMDATA = 0x12345678;
        static uint8_t buf[128];
        std::memset(buf, 0x5A, sizeof buf);
        NVMSRCADDR = board::phys_addr(buf);
        d.log_writes(true);
        EXPECT_TRUE(do_flash(op));
        d.log_writes(false);
        ASSERT_EQ(d.nvm().log().size(), 1u) << op;
        EXPECT_TRUE(d.nvm().misuses().empty()) << d.nvm().misuses()[0].what;
        EXPECT_GE(d.now(), d.nvm().log()[0].end) << "returned while WR was still set";
        EXPECT_EQ(d.peek(kNvmCon) & 0xC000, 0u) << "WREN left set";
        // The writes, in order: NVMCON, TMR1, the keys, WR, then only WREN's clear.
        std::vector<std::pair<std::string, uint32_t>> w;
        for (auto& e : d.write_log()) w.push_back({d.bus().name_of(e.addr), e.value});
        std::vector<std::pair<std::string, uint32_t>> want = {{"NVMCON", op | 0x4000}, {"TMR1", 0},
                                                               {"NVMKEY", kKey1},      {"NVMKEY", kKey2},
                                                               {"NVMCONSET", 0x8000},  {"NVMCONCLR", 0x4000}};
        EXPECT_EQ(w, want) << op;
        if (op == NVMOP_WORD) EXPECT_EQ(flash_word_at(d, 0x1D009000), 0x12345678u);
        if (op == NVMOP_ROW) EXPECT_EQ(flash_at(d, 0x1D00907F)[0], 0x5A);
    }
}

TEST(DoFlash, EnableDelayEndsAtTheFirstTimer1ReadingOf50OrMore) {
    // With a register access costing c cycles, TMR1 is read at c, 2c, ...; the first reading of
    // 50 or more is at ceil(50 / c) * c, and the first key follows one access later.
    for (Cycle c : {Cycle(4), Cycle(5), Cycle(7), Cycle(10), Cycle(25)}) {
        DeviceConfig cfg;
        cfg.native_sfr_cycles = c;
        Handheld hh(cfg);
        Device& d = hh.dev;
        DirectFirmware fw(d);
        inithardware();
        NVMADDR = 0x1D008000;
        d.log_writes(true);
        EXPECT_TRUE(do_flash(NVMOP_PAGE));
        Cycle tmr_write = 0, key_write = 0;
        for (auto& e : d.write_log()) {
            std::string n = d.bus().name_of(e.addr);
            if (n == "TMR1") tmr_write = e.at;
            if (n == "NVMKEY" && !key_write) key_write = e.at;
        }
        Cycle first_reading = (50 + c - 1) / c * c;
        EXPECT_EQ(key_write - tmr_write, first_reading + c) << "access cost " << c;
    }
}
