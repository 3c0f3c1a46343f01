// Idle fast-forward changes no behaviour: a whole load (prompt, title, mount, list, load check,
// erase, program, seal, verify, start) gives the same screens at the same times, the same flash
// operations at the same cycles, the same flash contents and the same pin changes with it on
// and off, on both backends. It must also really jump where the firmware waits.
#include <gtest/gtest.h>

#include <filesystem>

#include "../tools/bench/road.h"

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
