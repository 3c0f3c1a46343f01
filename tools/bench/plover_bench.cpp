// plover-bench: figures of the virtual device and of the bootloader on it, each beside its goal.
//
//   plover-bench [--cpu native|mips|both] [--image plover.hex] [--map plover_objects.map]
//                [--size plover_size.txt] [--road idle|load|boot|badsum|whole]
//                [--sim plover-sim] [--runs N]
//
// Speed is device seconds per wall second on three roads: the title screen left idle until it
// powers down, the whole load of a maximum-size application (every byte of the region, in
// 16-byte records), and a boot with a good checksum. The firmware's own figures are device
// times taken from what the device sees (flash operations, panel bytes, pins), so they read
// the same on both backends; the mips backend's are the image's, the native backend's only
// show the host build's costs. Size and memory come from the image's reports and from the
// stack painted before and scanned after every mips run. The whole-process figures run the
// plover-sim command itself on the same roads, as a user waits for it (--road whole: only those).
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "command_line.h"
#include "parts/card_image.h"
#include "process.h"
#include "road.h"

using namespace sim;
using road::Cpu;
using road::Rig;

namespace {

struct Row {
    std::string figure, goal, measured;
    double ratio = 0;  // measured / goal
    bool has_goal = false;
    bool higher_better = true;
};
std::vector<Row> rows;

std::string fmt(const char* f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}
void row(std::string figure, double goal, double measured, bool higher_better, const char* f, const char* unit) {
    Row r;
    r.figure = std::move(figure);
    r.goal = goal > 0 ? (higher_better ? ">= " : "<= ") + fmt(f, goal) + unit : "-";
    r.measured = fmt(f, measured) + unit;
    r.ratio = goal > 0 ? measured / goal : 0;
    r.has_goal = goal > 0;
    r.higher_better = higher_better;
    rows.push_back(r);
}
void print_rows() {
    std::printf("%-62s %-12s %-20s %7s  %s\n", "figure", "goal", "measured", "ratio", "");
    for (auto& r : rows) {
        if (r.figure.rfind("##", 0) == 0) {
            std::printf("\n%s\n", r.figure.c_str() + 2);
            continue;
        }
        const char* verdict = "";
        if (r.has_goal) verdict = (r.higher_better ? r.ratio >= 1 : r.ratio <= 1) ? "met" : "MISSED";
        std::printf("%-62s %-12s %-20s %7s  %s\n", r.figure.c_str(), r.goal.c_str(), r.measured.c_str(),
                    r.has_goal ? fmt("%.2f", r.ratio).c_str() : "-", verdict);
    }
    std::fflush(stdout);
}
void heading(const std::string& s) { rows.push_back({"##" + s, "", "", 0, true}); }

double speed(Cycle device, double wall) { return wall > 0 ? to_seconds(device) / wall : 0; }
double ms(Cycle c) { return to_seconds(c) * 1e3; }

// SPI floors: a byte at 6 MHz (SPI1) takes 32 cycles, at 12 MHz (SPI2) 16.
constexpr Cycle kSpi1Bit = 4, kSpi2Bit = 2;
constexpr Cycle kGlyphFloor = (7 * 8 + 48 * 16) * kSpi1Bit;
constexpr Cycle kClearFloor = (114 + 32768) * 8 * kSpi1Bit + 150 * 24;  // plus the reset sequence

// Panel figures of a screen drawn after a clear: the clear from the reset line going low to the
// last byte of the blanking, then each glyph from one window to the next.
struct ScreenFigures {
    Cycle clear = 0, text = 0, glyph_median = 0;
    unsigned glyphs = 0;
};
ScreenFigures screen_after_clear(const Rig& rig, Cycle from, Cycle to) {
    ScreenFigures f;
    Cycle reset_low = 0;
    for (auto& e : rig.hh.dev.pin_trace())
        if (e.pin == road::kPanelReset && !e.level && e.at >= from && e.at < to) {
            reset_low = e.at;
            break;
        }
    if (!reset_low) return f;
    auto& log = rig.hh.panel.byte_log();
    size_t i = 0;
    while (i < log.size() && log[i].at < reset_low) i++;
    // The blanking: the first run of 16384 data bytes or more.
    size_t run = 0, end = 0;
    for (; i < log.size(); i++) {
        run = log[i].command ? 0 : run + 1;
        if (run >= 16384 && (i + 1 == log.size() || log[i + 1].command)) {
            end = i;
            break;
        }
    }
    if (!end) return f;
    f.clear = log[end].at - reset_low;
    std::vector<Cycle> starts;
    Cycle last = log[end].at;
    for (size_t k = end + 1; k < log.size() && log[k].at < to; k++) {
        if (log[k].command && log[k].value == 0x75) starts.push_back(log[k].at);
        last = log[k].at;
    }
    f.glyphs = unsigned(starts.size());
    f.text = last - log[end].at;
    std::vector<Cycle> gaps;
    for (size_t k = 1; k < starts.size(); k++) gaps.push_back(starts[k] - starts[k - 1]);
    if (!gaps.empty()) {
        std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
        f.glyph_median = gaps[gaps.size() / 2];
    }
    return f;
}

// The longest time the LED (low: lit) stays lit between two moments: the mount lights it for
// the whole of FSInit, the tick's blink for one tick.
Cycle longest_led_low(const Rig& rig, Cycle from, Cycle to) {
    Cycle low_at = 0, best = 0;
    bool low = false;
    for (auto& e : rig.hh.dev.pin_trace()) {
        if (e.pin != road::kLed || e.at < from || e.at > to) continue;
        if (!e.level) {
            low = true;
            low_at = e.at;
        } else if (low) {
            best = std::max(best, e.at - low_at);
            low = false;
        }
    }
    return best;
}

struct Options {
    std::vector<Cpu> cpus;
    std::string image = PLOVER_BUILD_DIR "/firmware/plover.hex";
    std::string map = PLOVER_BUILD_DIR "/firmware/plover_objects.map";
    std::string size = PLOVER_BUILD_DIR "/firmware/plover_size.txt";
    std::string sim = PLOVER_BUILD_DIR "/bin/plover-sim";
    std::string road;  // only this road (for profiling); empty: all of them
    int runs = 3;      // whole processes: the median of this many
};

uint32_t stack_high_water = 0;
std::vector<std::string> stack_notes;

std::unique_ptr<Rig> make_rig(Cpu cpu, const Options& o) {
    auto rig = std::make_unique<Rig>(cpu, o.image);
    rig->hh.panel.log_bytes(true);  // the panel figures come from its byte log
    if (cpu == Cpu::Mips) rig->paint_stack(0x2000);
    return rig;
}
void note_stack(const Rig& rig, Cpu cpu, const char* road_name) {
    if (cpu != Cpu::Mips) return;
    uint32_t used = rig.stack_used();
    stack_high_water = std::max(stack_high_water, used);
    stack_notes.push_back(std::string(road_name) + " " + std::to_string(used));
}

// Progress numbers drawn while programming img (16-byte records from the region's start, as the
// bench's file has them): one per erased page, one per row chunk that starts on a 256-byte boundary.
unsigned progress_draws(const std::vector<uint8_t>& img) {
    const uint32_t region = road::kSumWord + 4 - road::kAppBase;
    unsigned n = region / 1024;
    for (uint32_t off = 0; off < img.size(); off += 128)
        if (((road::kAppBase + off) & 0xFF) == 0) n++;
    return n;
}

void bench_cpu(Cpu cpu, const Options& o, const std::vector<uint8_t>& card_image, const std::string& hex,
               const std::vector<uint8_t>& img) {
    const char* cn = road::cpu_name(cpu);
    const bool mips = cpu == Cpu::Mips;
    std::string tag = std::string(" [") + cn + "]";
    heading(std::string("Virtual device speed, ") + cn + " backend (device-s per wall-s)");

    auto runs = [&](const char* name) { return o.road.empty() || o.road == name; };
    // (a) Idle on the title screen until it powers down.
    if (runs("idle")) {
        auto rig = make_rig(cpu, o);
        auto t = road::idle_road(*rig);
        row("idle title screen to power-down" + tag, mips ? 1000 : 0, speed(rig->now(), rig->wall), true, "%.0f", "x");
        if (!t.ok) std::printf("warning: the idle road did not reach the power-down screen on %s\n", cn);
        std::printf("  idle road [%s]: %.1f s device, %.2f s wall, %llu fast-forward jumps over %.1f s", cn,
                    to_seconds(rig->now()), rig->wall, (unsigned long long)rig->hh.dev.fast_forwards(),
                    to_seconds(rig->hh.dev.fast_forwarded_cycles()));
        if (rig->mips) std::printf(", %llu instructions run", (unsigned long long)rig->mips->instructions());
        std::printf("\n");
        note_stack(*rig, cpu, "idle");
    }

    // (b) The whole load of a maximum-size application.
    road::LoadTimes lt;
    Cycle fsinit = 0, flash_ops = 0;
    double load_wall = 0;
    uint64_t ff_jumps = 0;
    if (runs("load")) {
        auto rig = make_rig(cpu, o);
        auto card = std::make_shared<SdCard>(rig->hh.dev, card_image);
        lt = road::load_road(*rig, card);
        load_wall = rig->wall;
        ff_jumps = rig->hh.dev.fast_forwards();
        if (!lt.ok) {
            std::printf("warning: the load road stopped at the %s on %s\n", lt.failed.c_str(), cn);
        } else {
            row("load of a 229372-byte application" + tag, mips ? 20 : 200, speed(rig->now(), load_wall), true, "%.1f",
                "x");
            fsinit = longest_led_low(*rig, lt.inserted, lt.listed);
            for (auto& op : rig->hh.dev.nvm().log()) flash_ops += op.end - op.start;
            // Is the loaded image the file's?
            auto& f = rig->hh.dev.bus().flash;
            bool same = std::equal(img.begin(), img.end(), f.begin() + (road::kAppBase - kFlashBase));
            if (!same) std::printf("warning: the region does not hold the file's image on %s\n", cn);
        }
        note_stack(*rig, cpu, "load");
    }

    // (c) A boot with a good checksum up to the application's start.
    Cycle verify_step = 0;
    if (runs("boot")) {
        auto rig = make_rig(cpu, o);
        rig->load_region(img, road::image_sum(img));
        bool ok = rig->run_until_cond([&] { return rig->hh.dev.app_started().has_value(); }, 5 * kClockHz,
                                      from_ms(10));
        row("boot with a good checksum to the application" + tag, 0, speed(rig->now(), rig->wall), true, "%.1f", "x");
        if (ok) {
            // verify: from the prompt's last byte to the reset line of the "Starting" clear.
            Cycle reset_low = 0;
            for (auto& e : rig->hh.dev.pin_trace())
                if (e.pin == road::kPanelReset && !e.level) reset_low = e.at;
            Cycle last_byte = 0;
            for (auto& b : rig->hh.panel.byte_log())
                if (b.at < reset_low) last_byte = b.at;
            verify_step = reset_low - last_byte;
        } else {
            std::printf("warning: the boot did not start the application on %s\n", cn);
        }
        note_stack(*rig, cpu, "boot");
    }

    // (d) A boot with a bad checksum: the warning screen, a full screen of text after a clear.
    ScreenFigures warn;
    if (runs("badsum")) {
        auto rig = make_rig(cpu, o);
        rig->run_until_cond([&] { return rig->shows("TRY"); }, 5 * kClockHz, from_ms(10));
        Cycle shown = rig->now();
        rig->run_until(shown + from_ms(100));
        warn = screen_after_clear(*rig, from_ms(900), rig->now());
        note_stack(*rig, cpu, "bad checksum");
    }

    heading(std::string("The firmware on the device, ") + cn + " backend" +
            (mips ? " (the image)" : " (host build: its costs are the backend's, not the chip's)"));
    if (lt.ok) {
        Cycle erase = lt.erase_end - lt.erase_start, program = lt.program_end - lt.program_start;
        std::printf("  load road: title %.0f ms, mount+list %.0f ms, load check %.0f ms, erase %.0f ms, program "
                    "%.0f ms, seal+verify+start %.0f ms; %llu fast-forward jumps; %.2f s wall\n",
                    ms(lt.title), ms(lt.listed - lt.inserted), ms(lt.confirm - lt.listed), ms(erase), ms(program),
                    ms(lt.started - lt.program_end), (unsigned long long)ff_jumps, load_wall);
    }
    if (lt.ok) {
        Cycle spi = Cycle(hex.size()) * 8 * kSpi2Bit;
        Cycle run = lt.seal_end - lt.erase_start;
        std::printf("  programming run %.1f ms: flash operations %.1f ms, the file's %zu bytes on SPI2 at 12 MHz "
                    "%.1f ms\n",
                    ms(run), ms(flash_ops), hex.size(), ms(spi));
        row("programming run against its floor" + tag, 1.10, double(run) / double(flash_ops + spi), false, "%.3f",
            "x");
        // The progress the load sequence draws (eight hex digits per erased page and per chunk that
        // starts on a 256-byte boundary) needs the SPI1 time of its glyphs whatever the code does.
        unsigned draws = progress_draws(img);
        Cycle drawing = Cycle(draws) * 8 * kGlyphFloor;
        std::printf("  the progress drawing: %u numbers, %u glyphs, at least %.1f ms on SPI1 at 6 MHz; with it the "
                    "floor is %.3fx the flash operations and SPI2\n",
                    draws, draws * 8, ms(drawing), double(flash_ops + spi + drawing) / double(flash_ops + spi));
        row("programming run against floor + progress glyphs" + tag, 0,
            double(run) / double(flash_ops + spi + drawing), false, "%.3f", "x");
    }
    if (verify_step) row("appsum (verify step) cycles per byte" + tag, 2, double(verify_step) / 229372.0, false, "%.2f", "");
    if (warn.glyph_median) {
        row("glyph against the SPI1 floor (" + std::to_string(kGlyphFloor) + " cycles)" + tag, 0,
            double(warn.glyph_median) / double(kGlyphFloor), false, "%.2f", "x");
        row("screen clear against the SPI1 floor (" + fmt("%.1f", ms(kClearFloor)) + " ms)" + tag, 0,
            double(warn.clear) / double(kClearFloor), false, "%.3f", "x");
        row("screen of text (" + std::to_string(warn.glyphs) + " glyphs) against the SPI1 floor" + tag, 0,
            double(warn.text) / double(warn.glyphs * kGlyphFloor), false, "%.2f", "x");
    }
    if (fsinit) row("FSInit on a ready card (ms)" + tag, 0, ms(fsinit), false, "%.1f", " ms");
}

// Whole plover-sim processes, as a user runs them: wall clock from the start of the process to
// its exit, the device time from its report, the peak memory of the child. The cards are made
// here, sparse, and removed with everything else afterwards.
namespace whole {

namespace fs = std::filesystem;

struct Scratch {
    fs::path path;
    Scratch() {
        std::string t = (fs::temp_directory_path() / "plover-bench-XXXXXX").string();
        if (mkdtemp(t.data())) path = t;
    }
    ~Scratch() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

struct Figure {
    bench::ProcessRun run;  // the median run by wall time
    double device_s = 0;    // from its report; 0: no report
    long peak_kb = 0;       // the largest of all the runs
    int worst_status = 0;   // the first non-zero exit status among the runs
};

double report_device_time(const fs::path& report) {
    std::ifstream f(report);
    std::stringstream text;
    text << f.rdbuf();
    std::smatch m;
    std::string s = text.str();
    if (!std::regex_search(s, m, std::regex(R"("device_time_s": *([0-9.]+))"))) return 0;
    return std::stod(m[1]);
}

// `runs` runs of plover-sim with `args`; each gets its own output folder (and flash file, when
// `flash` names one: FLASH-N.bin, fresh for every run).
Figure measure(const Options& o, const Scratch& dir, const std::string& name, Cpu cpu, std::vector<std::string> args,
               int runs, const std::string& flash = "") {
    std::vector<std::pair<bench::ProcessRun, double>> all;
    Figure f;
    for (int k = 0; k < runs; k++) {
        fs::path out = dir.path / (name + "-" + road::cpu_name(cpu) + "-" + std::to_string(k));
        std::vector<std::string> argv = {o.sim, "--cpu", road::cpu_name(cpu), "--image", o.image, "--out", out.string()};
        if (!flash.empty()) {
            std::string file = (dir.path / (flash + "-" + std::to_string(k) + ".bin")).string();
            std::error_code ec;
            fs::remove(file, ec);
            argv.insert(argv.end(), {"--flash", file});
        }
        argv.insert(argv.end(), args.begin(), args.end());
        bench::ProcessRun r = bench::run_process(argv, out.string() + ".log");
        if (!r.started) {
            std::printf("warning: cannot start %s\n", o.sim.c_str());
            return f;
        }
        if (r.status != 0 && !f.worst_status) f.worst_status = r.status;
        f.peak_kb = std::max(f.peak_kb, r.peak_rss_kb);
        all.push_back({r, report_device_time(out / "report.json")});
    }
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.first.wall_s < b.first.wall_s; });
    f.run = all[all.size() / 2].first;
    f.device_s = all[all.size() / 2].second;
    return f;
}

void speed_row(const std::string& figure, double goal, const Figure& f) {
    std::string note = f.worst_status ? " (exit " + std::to_string(f.worst_status) + ")" : "";
    std::printf("  %s: %.3f s wall (%.3f s processor), %.2f s device, peak %.1f MB%s\n", figure.c_str(), f.run.wall_s,
                f.run.cpu_s, f.device_s, f.peak_kb / 1024.0, note.c_str());
    if (f.device_s <= 0 || f.run.wall_s <= 0) {
        Row r;
        r.figure = figure;
        r.goal = goal > 0 ? ">= " + fmt("%.0f", goal) + "x" : "-";
        r.measured = "no report" + note;
        r.has_goal = goal > 0;  // a run that fails misses its goal
        rows.push_back(r);
        return;
    }
    row(figure + note, goal, f.device_s / f.run.wall_s, true, "%.1f", "x");
}

void bench(const Options& o) {
    heading("Whole plover-sim process, as a user waits for it (wall clock from start to exit, median of " +
            std::to_string(o.runs) + ")");
    Scratch dir;
    if (dir.path.empty()) {
        std::printf("warning: no scratch folder for the whole-process figures\n");
        return;
    }
    auto img = road::app_image(road::kSumWord - road::kAppBase);
    std::string hex = road::app_hex(img, 16);
    struct Card {
        const char* label;
        const char* file;
        unsigned fat;
        uint64_t bytes;
    };
    const Card cards[] = {{"32 MB FAT16", "c32m.img", 16, 32ull << 20},
                          {"2 GB FAT32 sparse", "c2g.img", 32, 2ull << 30},
                          {"32 GiB FAT32 sparse", "c32g.img", 32, 32ull << 30}};
    for (const Card& c : cards) {
        sim::CardImageSpec spec;
        spec.fat_bits = c.fat;
        spec.size_bytes = c.bytes;
        spec.partition_type = c.fat == 16 ? 0x06 : 0x0C;
        spec.entries.push_back(sim::CardEntry::file("APP.HEX", std::vector<uint8_t>(hex.begin(), hex.end()),
                                                    std::string("2017-11-08 12:34:00")));
        std::string err;
        if (!sim::write_card_image(spec, (dir.path / c.file).string(), &err)) {
            std::printf("warning: cannot make the %s card: %s\n", c.label, err.c_str());
            return;
        }
    }
    auto script = [&](const char* name, const char* text) {
        std::string p = (dir.path / name).string();
        std::ofstream(p) << text;
        return p;
    };
    std::string load = script("load.plover",
                              "hold 1\nexpect-text \"LOAD\" within 5s\nrelease 1\npress 4\n"
                              "expect-text \"PROGRAM\" within 60s\npress 1\nexpect-app-started within 60s\n");
    std::string idle = script("idle.plover",
                              "hold 1\nexpect-text \"INSERT CARD\" within 5s\nrelease 1\n"
                              "expect-text \"Awaiting Powerdown\" within 130s\n");
    std::string boot = script("boot.plover", "expect-app-started within 5s\n");
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            std::printf("  (this process holds%s, a floor under the peak memory figures)\n", line.substr(6).c_str());
    std::string brief = script("start.plover", "wait 10ms\n");

    for (Cpu cpu : o.cpus) {
        const bool mips = cpu == Cpu::Mips;
        std::string tag = std::string(" [") + road::cpu_name(cpu) + "]";
        long load_peak = 0;
        for (const Card& c : cards) {
            bool first = &c == &cards[0];
            Figure f = measure(o, dir, std::string("load-") + c.file, cpu, {"--card", (dir.path / c.file).string(), load},
                               o.runs, first ? "flash" : "");
            speed_row("load, maximum size, " + std::string(c.label) + " card" + tag, mips ? 100 : 300, f);
            load_peak = std::max(load_peak, f.peak_kb);
        }
        Figure i = measure(o, dir, "idle", cpu, {idle}, o.runs);
        speed_row("idle title screen to power-down" + tag, 3000, i);
        // The flash that the first load run left, booted.
        std::string flash = (dir.path / "flash-0.bin").string();
        Figure b = measure(o, dir, "boot", cpu, {"--flash", flash, boot}, o.runs);
        speed_row("boot from saved flash to the application" + tag, mips ? 100 : 0, b);
        // Start-up: a run of 10 ms with no card and with the 32 GiB card in the slot.
        Figure none = measure(o, dir, "start", cpu, {brief}, std::max(o.runs, 5));
        Figure big = measure(o, dir, "start-32g", cpu, {"--card", (dir.path / "c32g.img").string(), brief},
                             std::max(o.runs, 5));
        std::printf("  start-up, a 10 ms run: %.1f ms with no card, %.1f ms with the 32 GiB card\n",
                    none.run.wall_s * 1e3, big.run.wall_s * 1e3);
        row("extra start-up of a 32 GiB card against none" + tag, 20, (big.run.wall_s - none.run.wall_s) * 1e3,
            false, "%.1f", " ms");
        row("peak memory of a load, any card size" + tag, 64, load_peak / 1024.0, false, "%.1f",
            " MB");
    }
}

}  // namespace whole

// Code region and RAM of the image, and each folder's share of the code region, from the map.
void bench_size(const Options& o) {
    heading("Size and memory of the image");
    std::ifstream sz(o.size);
    std::string line;
    long code = -1, ram = -1;
    while (std::getline(sz, line)) {
        std::smatch m;
        if (std::regex_search(line, m, std::regex("code region +([0-9]+) of"))) code = std::stol(m[1]);
        if (std::regex_search(line, m, std::regex("RAM +([0-9]+) bytes"))) ram = std::stol(m[1]);
    }
    if (code < 0) {
        std::printf("no size report at %s\n", o.size.c_str());
    } else {
        // No goal: the one size rule is that the image fits its region, which the link checks.
        row("code region used (bytes of 28672)", 0, double(code), false, "%.0f", "");
        row("static RAM (bytes)", 2048, double(ram), false, "%.0f", "");
    }
    if (stack_high_water)
        row("stack high-water mark over the mips roads (bytes)", 512, double(stack_high_water), false, "%.0f", "");
    for (auto& n : stack_notes) std::printf("  stack used, %s bytes\n", n.c_str());

    std::ifstream map(o.map);
    std::map<std::string, long> folder;
    long total = 0;
    std::regex in(R"(^ *([0-9a-f]+) +([0-9a-f]+) +([0-9a-f]+) +[0-9]+ +(\S+):\(([^)]*)\)$)");
    while (std::getline(map, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, in)) continue;
        uint32_t vma = std::stoul(m[1], nullptr, 16), lma = std::stoul(m[2], nullptr, 16);
        long size = std::stol(m[3], nullptr, 16);
        // Counted where it sits in flash: the code region 0x9D001000-0x9D007FFF.
        uint32_t at = (vma >> 24) == 0xA0 ? lma | 0x80000000u : vma;
        if ((at & 0xFFFF8000u) != 0x9D000000u || (at & 0x7FFF) < 0x1000 || !size) continue;
        std::string obj = m[4];
        std::smatch f;
        std::string name = "(other)";
        if (std::regex_search(obj, f, std::regex(R"(\.dir/(?:\./|__/)*([A-Za-z_]+)/)"))) name = f[1];
        folder[name] += size;
        total += size;
    }
    if (total) {
        std::printf("  code region by folder (from the map, %ld bytes):", total);
        for (auto& [k, v] : folder) std::printf("  %s %ld (%.0f%%)", k.c_str(), v, 100.0 * v / total);
        std::printf("\n");
    }
}

}  // namespace

constexpr const char* kUsage =
    "usage: plover-bench [--cpu native|mips|both] [--image HEX] [--map MAP] [--size TXT] "
    "[--road idle|load|boot|badsum|whole] [--sim PLOVER-SIM] [--runs N] [--version] [--help]";

int main(int argc, char** argv) {
    Options o;
    std::string which = "both";
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "plover-bench: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--version") {
            std::printf("%s\n", plover::version_line("plover-bench").c_str());
            return 0;
        }
        if (a == "--help") {
            std::printf("%s\n", kUsage);
            return 0;
        }
        if (a == "--cpu")
            which = next();
        else if (a == "--image")
            o.image = next();
        else if (a == "--map")
            o.map = next();
        else if (a == "--size")
            o.size = next();
        else if (a == "--road")
            o.road = next();
        else if (a == "--sim")
            o.sim = next();
        else if (a == "--runs")
            o.runs = std::max(1, std::atoi(next().c_str()));
        else {
            std::fprintf(stderr, "plover-bench: unknown argument %s\n%s\n", a.c_str(), kUsage);
            return 2;
        }
    }
    bool have_image = std::ifstream(o.image).good();
    if (which == "native" || which == "both") o.cpus.push_back(Cpu::Native);
    if (which == "mips" || (which == "both" && have_image)) o.cpus.push_back(Cpu::Mips);
    if (o.cpus.empty()) {
        std::fprintf(stderr, "plover-bench: no backend to run (--cpu %s; image %s)\n", which.c_str(), o.image.c_str());
        return 2;
    }

    // First, while this process is small: a child's peak memory cannot read below its parent's.
    if (o.road.empty() || o.road == "whole") whole::bench(o);

    auto img = road::app_image(road::kSumWord - road::kAppBase);
    std::string hex = road::app_hex(img, 16);
    std::vector<uint8_t> card;
    try {
        card = road::card_with(hex);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "plover-bench: %s\n", e.what());
        return 1;
    }
    std::printf("plover-bench: application file %zu bytes, %zu-byte region image\n", hex.size(), img.size());

    if (o.road != "whole")
        for (Cpu c : o.cpus) {
            try {
                bench_cpu(c, o, card, hex, img);
            } catch (const std::exception& e) {
                std::printf("warning: %s backend: %s\n", road::cpu_name(c), e.what());
            }
        }
    bench_size(o);
    std::printf("\n");
    print_rows();
    return 0;
}
