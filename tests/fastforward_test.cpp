// Idle fast-forward changes no behaviour: a whole load (prompt, title, mount, list, load check,
// erase, program, seal, verify, start) gives the same screens at the same times, the same flash
// operations at the same cycles, the same flash contents and the same pin changes with it on
// and off, on both backends. It must also really jump where the firmware waits.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "../tools/bench/road.h"
#include "pic32/wdt.h"

namespace {

using road::Cpu;

struct Trace {
    road::LoadTimes times;
    std::vector<std::pair<sim::Cycle, uint64_t>> screens;  // (time, picture hash) at every change
    std::vector<sim::Nvm::Op> flash_ops;
    std::vector<uint8_t> flash;
    std::vector<sim::PinEvent> pins;
    uint64_t panel_bytes = 0, card_bytes = 0;
    uint64_t jumps = 0, skipped = 0;
};

uint64_t picture_hash(const sim::Picture& p) {
    uint64_t h = 1469598103934665603ull;
    for (uint16_t v : p) h = (h ^ v) * 1099511628211ull;
    return h;
}

Trace load_trace(Cpu cpu, bool fast_forward, const std::vector<uint8_t>& card_image) {
    sim::DeviceConfig cfg;
    cfg.fast_forward = fast_forward;
    road::Rig rig(cpu, PLOVER_BUILD_DIR "/firmware/plover.hex", cfg);
    Trace t;
    uint64_t version = ~0ull;
    rig.on_slice = [&] {
        if (rig.hh.panel.frame_version() == version) return;
        version = rig.hh.panel.frame_version();
        uint64_t h = picture_hash(rig.hh.panel.picture());
        if (t.screens.empty() || t.screens.back().second != h) t.screens.emplace_back(rig.now(), h);
    };
    auto card = std::make_shared<sim::SdCard>(rig.hh.dev, card_image);
    t.times = road::load_road(rig, card, 30 * sim::kClockHz);
    rig.run_until(rig.now() + sim::from_ms(50));  // the application runs a little
    t.flash_ops = rig.hh.dev.nvm().log();
    t.flash = rig.hh.dev.bus().flash;
    t.pins = rig.hh.dev.pin_trace();
    t.panel_bytes = rig.hh.panel.bytes_received();
    t.card_bytes = card->selected_bytes();
    t.jumps = rig.hh.dev.fast_forwards();
    t.skipped = rig.hh.dev.fast_forwarded_cycles();
    return t;
}

void expect_loaded(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& img) {
    auto region = flash.begin() + (road::kAppBase - sim::kFlashBase);
    size_t bad = 0;
    for (size_t i = 0; i < img.size(); i++) bad += img[i] != region[i];
    EXPECT_EQ(bad, 0u) << "bytes of the region that are not the file's";
    uint32_t erased = road::kSumWord - road::kAppBase - uint32_t(img.size());
    uint32_t sum = road::image_sum(img) - erased;  // every erased byte counts as -1
    uint32_t stored;
    std::memcpy(&stored, flash.data() + (road::kSumWord - sim::kFlashBase), 4);
    EXPECT_EQ(stored, sum);
}

TEST(FastForward, WholeLoadIsTheSameWithAndWithout) {
    // 5 KB of image over the entry point, in 32-byte records: four records to a row.
    auto img = road::app_image(0x1400);
    auto card_image = road::card_with(road::app_hex(img, 32));
    std::vector<Cpu> cpus{Cpu::Native};
    if (std::filesystem::exists(PLOVER_BUILD_DIR "/firmware/plover.hex")) cpus.push_back(Cpu::Mips);
    for (Cpu cpu : cpus) {
        SCOPED_TRACE(road::cpu_name(cpu));
        Trace on = load_trace(cpu, true, card_image);
        Trace off = load_trace(cpu, false, card_image);
        ASSERT_TRUE(on.times.ok) << on.times.failed;
        ASSERT_TRUE(off.times.ok) << off.times.failed;

        // The load did what it should: the file's image and its checksum are in the region.
        // (Not yet on the mips backend, whose runs cut into slices lose data: see
        // MipsSlicing below.)
        if (cpu == Cpu::Native) expect_loaded(on.flash, img);

        // The same run, cycle for cycle.
        EXPECT_EQ(on.times.started, off.times.started);
        EXPECT_EQ(on.times.erase_start, off.times.erase_start);
        EXPECT_EQ(on.times.seal_end, off.times.seal_end);
        EXPECT_EQ(on.screens, off.screens);
        ASSERT_EQ(on.flash_ops.size(), off.flash_ops.size());
        for (size_t i = 0; i < on.flash_ops.size(); i++) {
            EXPECT_EQ(on.flash_ops[i].start, off.flash_ops[i].start) << "operation " << i;
            EXPECT_EQ(on.flash_ops[i].end, off.flash_ops[i].end) << "operation " << i;
            EXPECT_EQ(on.flash_ops[i].addr, off.flash_ops[i].addr) << "operation " << i;
        }
        EXPECT_TRUE(on.flash == off.flash);
        ASSERT_EQ(on.pins.size(), off.pins.size());
        for (size_t i = 0; i < on.pins.size(); i++) {
            EXPECT_EQ(on.pins[i].at, off.pins[i].at) << "pin change " << i;
            EXPECT_EQ(on.pins[i].level, off.pins[i].level) << "pin change " << i;
        }
        EXPECT_EQ(on.panel_bytes, off.panel_bytes);
        EXPECT_EQ(on.card_bytes, off.card_bytes);

        // And fast-forward did its work: 224 page erases and the rows alone wait for over 0.5 s.
        EXPECT_EQ(off.jumps, 0u);
        EXPECT_GT(on.jumps, 224u);
        EXPECT_GT(on.skipped, uint64_t(sim::from_ms(500)));
    }
}

// Poll loops driven straight on the bus, each run with fast-forward off and on: what the loop
// sees and when it ends must be the same. `probe` stands in for a backend that compares the CPU
// and RAM; `counter` for a loop variable the bus cannot see (it leaves the loop after so many
// iterations, and the probe sees it change).
struct FakeProbe : sim::StateProbe {
    bool same = false;
    bool straight = false;  // every read comes straight after the one before, in the same run of code
    unsigned notes = 0, checks = 0;
    void note_state() override { notes++; }
    bool may_repeat() const override { return !straight; }
    bool same_state() const override {
        const_cast<FakeProbe*>(this)->checks++;
        return same;
    }
};

constexpr uint32_t T1CON = 0xBF800600, TMR1 = 0xBF800610, PR1 = 0xBF800620;
constexpr uint32_t T4CON = 0xBF800C00, PR4 = 0xBF800C20;
constexpr uint32_t IFS0 = 0xBF881030, IFS0CLR = 0xBF881034, WDTCONSET = 0xBF800008;
constexpr uint32_t T1IF = 1u << 4, T4IF = 1u << 19;

struct LoopRun {
    sim::Cycle end = 0;
    uint32_t last = 0;
    uint64_t iterations = 0, jumps = 0, first_jump_after = 0;
    uint64_t clears = 0;           // watchdog clears counted
    sim::Cycle longest_gap = 0;    // between two of them
};

// Reads `addr` (clearing the watchdog first) until `(value & mask) >= want` or, with a
// counter, `limit` iterations; every iteration costs `period` cycles.
template <class Setup>
LoopRun poll_loop(bool ff, FakeProbe* probe, Setup setup, uint32_t addr, uint32_t mask, uint32_t want,
                  uint64_t limit = ~0ull, sim::Cycle period = 12) {
    sim::DeviceConfig cfg;
    cfg.fast_forward = ff;
    sim::Device dev(cfg);
    dev.take_reset();
    if (probe) dev.set_state_probe(probe);
    setup(dev);
    LoopRun r;
    for (;;) {
        dev.cpu_write(WDTCONSET, 1, 4);
        r.last = dev.cpu_read(addr, 4);
        dev.advance(period);
        r.iterations++;
        if (dev.fast_forwards() && !r.first_jump_after) r.first_jump_after = r.iterations;
        if ((r.last & mask) >= want || r.iterations >= limit) break;
    }
    r.end = dev.now();
    r.jumps = dev.fast_forwards();
    r.clears = dev.wdt().clears();
    r.longest_gap = dev.wdt().largest_gap();
    return r;
}

TEST(FastForward, PollLoopsEndAtTheSameCycle) {
    // Timer4 rolls over after 3750 * 64 cycles; Timer1 every 240 cycles, with its flag left set.
    auto ticks = [](sim::Device& d) {
        d.cpu_write(PR4, 3750, 4);
        d.cpu_write(T4CON, 0x8060, 4);
        d.cpu_write(PR1, 240, 4);
        d.cpu_write(T1CON, 0x8000, 4);
        d.advance(300);
    };
    // Timer1 counting every 256 cycles, up to a long period.
    auto slow = [](sim::Device& d) {
        d.cpu_write(PR1, 0xFFFF, 4);
        d.cpu_write(T1CON, 0x8030, 4);
        d.cpu_write(IFS0CLR, T1IF, 4);
    };
    struct Case {
        const char* what;
        bool with_probe, probe_same;
        std::function<void(sim::Device&)> setup;
        uint32_t addr, mask, want;
        uint64_t limit;
        int jumps;  // 1: it must jump, 0: it must not, -1: either
        sim::Cycle period = 12;
        bool straight = false;  // the probe sees no loop: nothing is noted, nothing jumped
    };
    const Case cases[] = {
        // Timer1's rollovers change nothing the loop sees: the jump goes past them.
        {"wait for T4IF with T1IF set", false, false, ticks, IFS0, T4IF, T4IF, ~0ull, 1},
        {"the same, the probe sees no change", true, true, ticks, IFS0, T4IF, T4IF, ~0ull, 1},
        // The count moves every 256 cycles: nothing may be skipped up to the next tick.
        // (64 identical reads a tick.)
        {"TMR1 until it reaches 40", false, false, slow, TMR1, 0xFFFF, 40, ~0ull, -1, 4},
        {"TMR1 until it reaches 40, the probe sees no change", true, true, slow, TMR1, 0xFFFF, 40, ~0ull, -1, 4},
        // A loop that counts its iterations where the bus cannot see: it leaves on its own.
        {"a counted loop of 20 iterations", false, false, ticks, IFS0, T4IF, T4IF, 20},
        {"a counted loop of 2000 iterations, the probe sees the count", true, false, ticks, IFS0, T4IF, T4IF, 2000},
        // Reads one after the other in straight code, however alike, are no loop.
        {"the same reads in straight code", true, true, ticks, IFS0, T4IF, T4IF, 2000, 0, 12, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeProbe p_off, p_on;
        p_off.same = p_on.same = c.probe_same;
        p_off.straight = p_on.straight = c.straight;
        LoopRun off = poll_loop(false, c.with_probe ? &p_off : nullptr, c.setup, c.addr, c.mask, c.want, c.limit, c.period);
        LoopRun on = poll_loop(true, c.with_probe ? &p_on : nullptr, c.setup, c.addr, c.mask, c.want, c.limit, c.period);
        EXPECT_EQ(on.end, off.end);
        EXPECT_EQ(on.last, off.last);
        EXPECT_EQ(on.clears, off.clears) << "every skipped iteration's watchdog clear counts";
        EXPECT_EQ(on.longest_gap, off.longest_gap);
        EXPECT_EQ(off.jumps, 0u);
        EXPECT_EQ(p_off.notes + p_off.checks, 0u) << "no probing without fast-forward";
        if (c.jumps == 1) EXPECT_GT(on.jumps, 0u);
        if (c.jumps == 0) EXPECT_EQ(on.jumps, 0u);
        if (c.jumps == 1 && c.probe_same) EXPECT_LE(on.first_jump_after, 5u) << "the probe lets it jump at once";
        if (c.jumps == 1 && !c.probe_same) EXPECT_GE(on.first_jump_after, 32u) << "without the probe, 32 iterations first";
        if (c.jumps == 1 && c.probe_same) EXPECT_GT(p_on.checks, 0u);
        if (c.straight) EXPECT_EQ(p_on.notes, 0u) << "nothing noted for a loop that cannot be one";
    }
}

// Waits on an SPI module's status, as the display and card drivers do: the loop reads SPIxSTAT
// until `(value & mask) == want`, each iteration costing `period` cycles. Such a wait is jumped
// at the second identical read (no probe), and must end at the same cycle and see the same
// value as without fast-forward. A wait that gives up after a count of its own is the one kind
// of loop this cannot tell apart: only one that gives up at its first read is safe.
struct SpiWait {
    const char* what;
    uint32_t con, brg;
    unsigned words;  // written before the wait
    uint32_t stat, mask, want;
    sim::Cycle period;
    uint64_t limit = ~0ull;
};

LoopRun spi_wait(bool ff, const SpiWait& w) {
    sim::DeviceConfig cfg;
    cfg.fast_forward = ff;
    sim::Device dev(cfg);
    dev.take_reset();
    dev.cpu_write(0xBF805800 + (w.stat - 0xBF805810), w.con, 4);  // SPIxCON of that module
    dev.cpu_write(w.stat + 0x20, w.brg, 4);                       // SPIxBRG
    for (unsigned i = 0; i < w.words; i++) {
        dev.cpu_write(w.stat + 0x10, 0x5A5A + i, 4);  // SPIxBUF
        dev.advance(4);
    }
    LoopRun r;
    for (;;) {
        r.last = dev.cpu_read(w.stat, 4);
        dev.advance(w.period);
        r.iterations++;
        if (dev.fast_forwards() && !r.first_jump_after) r.first_jump_after = r.iterations;
        if ((r.last & w.mask) == w.want || r.iterations >= w.limit) break;
    }
    r.end = dev.now();
    r.jumps = dev.fast_forwards();
    return r;
}

TEST(FastForward, SpiStatusWaitsEndAtTheSameCycle) {
    constexpr uint32_t SPI1STAT = 0xBF805810, SPI2STAT = 0xBF805A10;
    constexpr uint32_t RBF = 1u << 0, TBF = 1u << 1, BUSY = 1u << 11;
    constexpr uint32_t ON = 0x8000 | 0x20 /* on, master */, ENH = 0x10000, MODE16 = 0x400;
    const SpiWait cases[] = {
        // The glyph burst: the 8-word FIFO full of 16-bit words, waiting for room.
        {"room in the SPI1 FIFO", ON | ENH | MODE16, 1, 9, SPI1STAT, TBF, 0, 4},
        {"room in the SPI1 FIFO, a slower loop", ON | ENH | MODE16, 1, 9, SPI1STAT, TBF, 0, 7},
        {"the end of the SPI1 burst", ON | ENH | MODE16, 1, 8, SPI1STAT, BUSY, 0, 4},
        // A command byte, then the card's byte on SPI2 at its slowest clock.
        {"SPI1 idle after one byte", ON, 1, 1, SPI1STAT, BUSY, 0, 4},
        {"the card's byte at 400 kHz", ON, 29, 1, SPI2STAT, RBF, RBF, 4},
        {"the card's byte at 12 MHz", ON, 0, 1, SPI2STAT, RBF, RBF, 4},
        // A wait that gives up on its own before the jump.
        {"a wait that gives up after 1 read", ON, 29, 1, SPI2STAT, RBF, RBF, 4, 1},
    };
    for (const SpiWait& c : cases) {
        SCOPED_TRACE(c.what);
        LoopRun off = spi_wait(false, c), on = spi_wait(true, c);
        EXPECT_EQ(on.end, off.end);
        EXPECT_EQ(on.last, off.last);
        EXPECT_EQ(off.jumps, 0u);
        if (c.limit > 1 && off.iterations > 3) {
            EXPECT_GT(on.jumps, 0u);
            EXPECT_EQ(on.first_jump_after, 2u);
            EXPECT_LT(on.iterations, off.iterations);
        }
        if (c.limit <= 1) EXPECT_EQ(on.jumps, 0u);
    }
}

// The title screen left alone: the poll of the main loop is seen to leave the CPU and RAM (on
// the native backend the globals, the stack and the registers at the call) as they were and
// jumped, and nothing changes for it.
TEST(FastForward, IdleTitleIsTheSameWithAndWithout) {
    std::vector<Cpu> cpus{Cpu::Native};
    if (std::filesystem::exists(PLOVER_BUILD_DIR "/firmware/plover.hex")) cpus.push_back(Cpu::Mips);
    struct Idle {
        std::vector<sim::PinEvent> pins;
        std::vector<std::pair<sim::Cycle, uint64_t>> screens;
        uint64_t jumps = 0, skipped = 0;
    };
    auto run = [](Cpu cpu, bool ff) {
        sim::DeviceConfig cfg;
        cfg.fast_forward = ff;
        road::Rig rig(cpu, PLOVER_BUILD_DIR "/firmware/plover.hex", cfg);
        Idle r;
        rig.on_slice = [&] {
            uint64_t h = picture_hash(rig.hh.panel.picture());
            if (r.screens.empty() || r.screens.back().second != h) r.screens.emplace_back(rig.now(), h);
        };
        rig.hh.buttons.set(sim::Button::B1, true);
        rig.run_until_cond([] { return false; }, sim::from_ms(400), sim::from_ms(5));
        rig.hh.buttons.set(sim::Button::B1, false);
        rig.run_until_cond([] { return false; }, sim::from_ms(2600), sim::from_ms(50));
        r.pins = rig.hh.dev.pin_trace();
        r.jumps = rig.hh.dev.fast_forwards();
        r.skipped = rig.hh.dev.fast_forwarded_cycles();
        return r;
    };
    for (Cpu cpu : cpus) {
        SCOPED_TRACE(road::cpu_name(cpu));
        Idle off = run(cpu, false), on = run(cpu, true);
        EXPECT_EQ(on.screens, off.screens);
        ASSERT_EQ(on.pins.size(), off.pins.size());
        for (size_t i = 0; i < on.pins.size(); i++) {
            EXPECT_EQ(on.pins[i].at, off.pins[i].at) << "pin change " << i;
            EXPECT_EQ(on.pins[i].level, off.pins[i].level) << "pin change " << i;
        }
        EXPECT_GT(on.skipped, uint64_t(sim::from_ms(2400))) << "most of the idle time is skipped";
    }
}

// Poll loops on the mips backend, run by the probe image as its application: each waits for
// Timer1's flag (65536 cycles), then stores TMR1 and its counter t3 in the mailbox. Only a loop
// whose code shows it changes nothing but what it recomputes (watchdog clears aside) is jumped
// at once; a loop that counts, even in a delay slot, runs every iteration; a loop that stores to
// RAM may still be jumped once the state probe sees nothing change. Each must end at the same
// cycle either way; a count in RAM keeps the state probe (which watches the RAM pages stored to)
// from jumping too, also on a page an earlier, jumped loop stored to.
TEST(FastForward, PollLoopsOnMipsEndAtTheSameCycle) {
    const std::string probe_hex = PLOVER_BUILD_DIR "/firmware/test/probe.hex";
    if (!std::filesystem::exists(probe_hex)) GTEST_SKIP() << "no probe image";
    constexpr uint32_t kBase = 0x9D009000;
    constexpr uint32_t kNop = 0, kCount = 0x256B0001;  // addiu t3, t3, 1
    constexpr uint32_t kStore = 0xAD09C048;               // sw t1, 0xC048(t0): the same word each time
    constexpr uint32_t kInvariant = 0x012B4825;           // or t1, t1, t3: reads t3, never sets it
    constexpr uint32_t kKick = 0xAD4E0008;                // sw t6, WDTCONSET(t2), t6 = 1
    constexpr uint32_t kLoad = 0x8D891030, kFlag = 0x31290010;  // lw t1, IFS0; andi t1, t1, T1IF
    // The loop starts at word 9. One block: load, flag, `body`, beqz back, `slot`. Two blocks:
    // load, flag, bnez out, nop, then `body`, j back, `slot`.
    constexpr size_t kHead = 9;
    auto one_block = [](uint32_t body, uint32_t slot) {
        return std::vector<uint32_t>{kLoad, kFlag, body, 0x1120FFFC, slot};  // beqz t1, head
    };
    // A count kept in RAM only: lw t7, 0xC048(t0); addiu t7, t7, 1; sw t7, 0xC048(t0); beqz back;
    // move t7, zero (so that no register shows it).
    const std::vector<uint32_t> ram_count = {kLoad, kFlag, 0x8D0FC048, 0x25EF0001, 0xAD0FC048, 0x1120FFFA, 0x00007825};
    // The first loop is seen to leave RAM as it was and is jumped; then, Timer1's flag cleared,
    // the count in RAM on the page the first one stored to must still be seen.
    std::vector<uint32_t> store_then_count = one_block(kStore, kNop);
    store_then_count.insert(store_then_count.end(), {0x34090010, 0xAD891034});  // IFS0CLR = T1IF
    store_then_count.insert(store_then_count.end(), ram_count.begin(), ram_count.end());
    auto two_blocks = [](uint32_t body, uint32_t slot) {
        uint32_t j_head = 0x08000000 | (((kBase + 4 * kHead) >> 2) & 0x03FFFFFF);
        return std::vector<uint32_t>{kLoad, kFlag, 0x15200004, kNop, body, j_head, slot};  // bnez t1, out
    };
    struct Case {
        const char* what;
        std::vector<uint32_t> loop;
        int pure;  // 1: jumped at once, 0: runs every iteration, -1: either
        bool ends_with_count = false;  // the loop's end shows in the count in RAM (TMR1 may read 0)
    };
    const Case cases[] = {
        {"load, andi, beqz, nop", one_block(kNop, kNop), 1},
        {"with a loop-invariant input", one_block(kInvariant, kNop), 1},
        {"clearing the watchdog", one_block(kKick, kNop), 1},
        {"counting in the body", one_block(kCount, kNop), 0},
        {"counting in the delay slot", one_block(kNop, kCount), 0},
        {"storing the same word to RAM", one_block(kStore, kNop), -1},
        {"two blocks, clearing the watchdog", two_blocks(kNop, kKick), 1},
        {"two blocks, counting", two_blocks(kCount, kKick), 0},
        {"two blocks, storing to RAM", two_blocks(kNop, kStore), -1},
        {"counting in RAM", ram_count, 0},
        {"storing to RAM, then counting in RAM on the same page", store_then_count, -1, true},
    };
    struct Result {
        uint32_t tmr1 = 0, count = 0, ram_count = 0;
        uint64_t instructions = 0, jumps = 0;
        sim::Cycle skipped = 0;
    };
    // `then`: another loop written over the first one once it has run, then a software reset.
    auto run = [&](const Case& c, bool ff, const std::vector<uint32_t>* then = nullptr) {
        sim::DeviceConfig cfg;
        cfg.fast_forward = ff;
        sim::Device dev(cfg);
        sim::MipsBackend cpu(dev, probe_hex);
        auto program = [&](const std::vector<uint32_t>& loop) {
            std::vector<uint32_t> words = {
                0x3C0ABF80,  // lui   t2, 0xBF80
                0x3409FFFF,  // ori   t1, zero, 0xFFFF
                0xAD490620,  // sw    t1, PR1
                0x34098000,  // ori   t1, zero, 0x8000
                0xAD490600,  // sw    t1, T1CON       on, 1:1
                0x3C0CBF88,  // lui   t4, 0xBF88
                0x00005825,  // move  t3, zero
                0x3C08A001,  // lui   t0, 0xA001
                0x240E0001,  // li    t6, 1
            };
            words.insert(words.end(), loop.begin(), loop.end());
            words.insert(words.end(), {
                                          0x8D4D0610,  // lw    t5, TMR1
                                          0xAD0DC040,  // sw    t5, mailbox result
                                          0xAD0BC044,  // sw    t3, mailbox app_ran
                                          kKick,       // forever
                                          0x1000FFFE,  // b     .-4
                                          0x00000000,  // nop
                                      });
            std::memcpy(dev.bus().flash.data() + (kBase - 0x9D000000), words.data(), 4 * words.size());
            dev.flash_changed(sim::phys(kBase), uint32_t(4 * words.size()));
        };
        program(c.loop);
        uint32_t command = 7;  // call the application
        std::memcpy(dev.bus().ram.data() + 0xC000, &command, 4);
        cpu.run_until(sim::from_ms(5));
        if (then) {
            program(*then);
            dev.reset(sim::ResetCause::Software);
            cpu.run_until(sim::from_ms(10));
        }
        Result r;
        std::memcpy(&r.tmr1, dev.bus().ram.data() + 0xC040, 4);
        std::memcpy(&r.count, dev.bus().ram.data() + 0xC044, 4);
        std::memcpy(&r.ram_count, dev.bus().ram.data() + 0xC048, 4);
        r.instructions = cpu.instructions();
        r.jumps = dev.fast_forwards();
        r.skipped = dev.fast_forwarded_cycles();
        return r;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result off = run(c, false), on = run(c, true);
        EXPECT_NE(c.ends_with_count ? off.ram_count : off.tmr1, 0u) << "the loop ended";
        EXPECT_EQ(on.tmr1, off.tmr1) << "the loop ends at the same cycle";
        EXPECT_EQ(on.count, off.count);
        EXPECT_EQ(on.ram_count, off.ram_count);
        EXPECT_EQ(off.jumps, 0u);
        if (c.pure == 1) EXPECT_GT(on.skipped, 60000u) << "nearly the whole wait is skipped";
        if (c.pure == 0) EXPECT_EQ(on.instructions, off.instructions) << "every iteration runs";
    }
    // A loop seen to be pure and jumped, then written over with one that counts: the new code
    // is looked at again, and every iteration of it runs.
    {
        SCOPED_TRACE("a jumped loop written over with a counting one");
        Result off = run(cases[0], false, &cases[3].loop), on = run(cases[0], true, &cases[3].loop);
        EXPECT_GT(on.count, 5000u);
        EXPECT_EQ(on.count, off.count);
        EXPECT_EQ(on.tmr1, off.tmr1);
    }
    // The counting loops count every iteration.
    EXPECT_GT(run(cases[3], true).count, 5000u);
    EXPECT_GT(run(cases[7], true).count, 5000u);
    EXPECT_GT(run(cases[9], true).ram_count, 5000u);
    EXPECT_GT(run(cases[10], true).ram_count, 5000u);
}

// A run cut into slices of device time must do what one long run does. On the mips backend a
// stop at the pause time inside a translated block and the resume after it change what the
// firmware reads from the card: the programmed image differs from the file by a few bytes per
// slice boundary that falls into the record copy. Enable once the backend resumes exactly.
TEST(MipsSlicing, LoadInSlicesGivesTheFilesImage) {
    if (!std::filesystem::exists(PLOVER_BUILD_DIR "/firmware/plover.hex")) GTEST_SKIP() << "no image";
    auto img = road::app_image(0x1400);
    auto card_image = road::card_with(road::app_hex(img, 32));
    road::Rig rig(Cpu::Mips, PLOVER_BUILD_DIR "/firmware/plover.hex");
    auto t = road::load_road(rig, std::make_shared<sim::SdCard>(rig.hh.dev, card_image), 30 * sim::kClockHz);
    ASSERT_TRUE(t.ok) << t.failed;
    expect_loaded(rig.hh.dev.bus().flash, img);
}

}  // namespace

// A status register read once is held until it can change: a later read must still see every
// change, whether the clock brings it, the CPU's own access to the module or a reset.
TEST(HeldStatus, EveryChangeIsSeen) {
    constexpr uint32_t SPI2CON = 0xBF805A00, SPI2STAT = 0xBF805A10, SPI2BUF = 0xBF805A20;
    constexpr uint32_t LATASET = 0xBF886038, RSWRST = 0xBF80F610, SYSKEY = 0xBF80F230;
    constexpr uint32_t ON = 0x8000 | 0x20 /* on, master */, ENH = 0x10000, RBE = 1u << 5, BUSY = 1u << 11;
    auto elements = [](uint32_t stat) { return (stat >> 24) & 0x1F; };
    struct Case {
        const char* what;
        std::function<void(sim::Device&)> between;
        std::function<bool(uint32_t before, uint32_t after)> expect;
    };
    const Case cases[] = {
        {"nothing: the same value", [](sim::Device&) {}, [](uint32_t b, uint32_t a) { return a == b; }},
        {"a write to another module's register", [](sim::Device& d) { d.cpu_write(LATASET, 1, 4); },
         [](uint32_t b, uint32_t a) { return a == b; }},
        {"a buffer read takes a word", [](sim::Device& d) { d.cpu_read(SPI2BUF, 4); },
         [&](uint32_t b, uint32_t a) { return elements(a) == elements(b) - 1; }},
        {"a buffer write queues a word", [](sim::Device& d) { d.cpu_write(SPI2BUF, 0xFF, 4); },
         [](uint32_t b, uint32_t a) { return (a >> 16 & 0x1F) == (b >> 16 & 0x1F) + 1; }},
        {"the next word arrives", [](sim::Device& d) { d.advance(16); },
         [&](uint32_t b, uint32_t a) { return elements(a) == elements(b) + 1; }},
        {"a software reset switches the module off",
         [](sim::Device& d) {
             d.cpu_write(SYSKEY, 0xAA996655, 4);
             d.cpu_write(SYSKEY, 0x556699AA, 4);
             d.cpu_write(RSWRST, 1, 4);
             d.cpu_read(RSWRST, 4);
         },
         [](uint32_t, uint32_t a) { return a == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Device dev;
        dev.take_reset();
        dev.cpu_write(SPI2CON, ON | ENH, 4);  // 8-bit words, 16 cycles each at BRG 0
        dev.cpu_write(SPI2BUF, 0xFF, 4);
        dev.cpu_write(SPI2BUF, 0xFF, 4);
        dev.advance(40);  // the first two words are in, none is left on the bus
        dev.cpu_write(SPI2BUF, 0xFF, 4);
        dev.advance(4);  // the third is on the bus
        uint32_t before = dev.cpu_read(SPI2STAT, 4);
        ASSERT_EQ(before & RBE, 0u);
        ASSERT_EQ(elements(before), 2u);
        ASSERT_NE(before & BUSY, 0u);
        ASSERT_EQ(dev.cpu_read(SPI2STAT, 4), before);
        c.between(dev);
        uint32_t after = dev.cpu_read(SPI2STAT, 4);
        EXPECT_TRUE(c.expect(before, after)) << std::hex << "before " << before << " after " << after;
    }
}
