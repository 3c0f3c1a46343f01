// plover-bench: figures of the virtual device and of the bootloader on it, each beside its goal.
//
//   plover-bench [--cpu native|mips|both] [--image plover.hex] [--map plover_objects.map]
//                [--size plover_size.txt] [--road idle|load|boot|badsum]
//
// Speed is device seconds per wall second on three roads: the title screen left idle until it
// powers down, the whole load of a maximum-size application (every byte of the region, in
// 16-byte records), and a boot with a good checksum. The firmware's own figures are device
// times taken from what the device sees (flash operations, panel bytes, pins), so they read
// the same on both backends; the mips backend's are the image's, the native backend's only
// show the host build's costs. Size and memory come from the image's reports and from the
// stack painted before and scanned after every mips run.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "road.h"

using namespace sim;
using road::Cpu;
using road::Rig;

namespace {

struct Row {
    std::string figure, goal, measured;
    double ratio = 0;  // measured / goal; 0: no goal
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
    r.higher_better = higher_better;
    rows.push_back(r);
}
void print_rows() {
    std::printf("%-58s %-16s %-16s %7s  %s\n", "figure", "goal", "measured", "ratio", "");
    for (auto& r : rows) {
        if (r.figure.rfind("##", 0) == 0) {
            std::printf("\n%s\n", r.figure.c_str() + 2);
            continue;
        }
        const char* verdict = "";
        if (r.ratio > 0) verdict = (r.higher_better ? r.ratio >= 1 : r.ratio <= 1) ? "met" : "MISSED";
        std::printf("%-58s %-16s %-16s %7s  %s\n", r.figure.c_str(), r.goal.c_str(), r.measured.c_str(),
                    r.ratio > 0 ? fmt("%.2f", r.ratio).c_str() : "-", verdict);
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
    std::string road;  // only this road (for profiling); empty: all of them
};

uint32_t stack_high_water = 0;
std::vector<std::string> stack_notes;

std::unique_ptr<Rig> make_rig(Cpu cpu, const Options& o) {
    auto rig = std::make_unique<Rig>(cpu, o.image);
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
        row("code region used (bytes of 28672)", 12288, double(code), false, "%.0f", "");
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
        else {
            std::fprintf(stderr, "usage: plover-bench [--cpu native|mips|both] [--image HEX] [--map MAP] [--size TXT] [--road idle|load|boot|badsum]\n");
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
