// The roads the benchmarks and the fast-forward test take through the bootloader: the title
// screen left idle until it powers down, a whole load of an application from a card, and a boot
// with a good checksum. One Rig is a hand-held with the firmware on one backend; its clock is
// advanced in slices, and the road looks at the screen between slices like a person would, so
// two rigs that behave the same take their steps at the same device times.
//
// Header only, so that the benchmark command and the tests share it as it is.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/mips/backend.h"
#include "cpu/native.h"
#include "handheld.h"
#include "parts/card_image.h"
#include "parts/sdcard.h"
#include "screen/text.h"

namespace road {

using sim::Cycle;

constexpr uint32_t kAppBase = memory_map::APP_BASE, kAppEnd = memory_map::APP_END, kSumWord = memory_map::APP_SUMWORD;
constexpr uint32_t kEntry = memory_map::APP_ENTRY_PHYS;
constexpr sim::Pin kLed{sim::PA, 3}, kPowerLine{sim::PA, 4}, kPanelReset{sim::PA, 10};

// A tiny application at the entry: clears the watchdog for ever (lui t0,0xBF80; li t1,1;
// loop: sw t1,8(t0); b loop; nop), so that the image really runs on the mips backend.
inline const std::vector<uint8_t>& app_code() {
    static const std::vector<uint8_t> code = [] {
        const uint32_t words[] = {0x3C08BF80, 0x24090001, 0xAD090008, 0x1000FFFE, 0x00000000};
        std::vector<uint8_t> b;
        for (uint32_t w : words)
            for (int i = 0; i < 4; i++) b.push_back(uint8_t(w >> (8 * i)));
        return b;
    }();
    return code;
}

// Region image of `len` bytes from the region's start (at most up to the checksum word): the
// application code at the entry, every other byte from a fixed pseudo-random sequence.
inline std::vector<uint8_t> app_image(uint32_t len) {
    std::vector<uint8_t> img(len);
    uint32_t x = 0x12345678;
    for (auto& b : img) {
        x = x * 1664525u + 1013904223u;
        b = uint8_t(x >> 24);
    }
    const auto& code = app_code();
    for (size_t i = 0; i < code.size() && kEntry - kAppBase + i < len; i++) img[kEntry - kAppBase + i] = code[i];
    return img;
}

inline uint32_t image_sum(const std::vector<uint8_t>& img) {
    uint32_t s = 0;
    for (uint8_t b : img) s += uint32_t(int32_t(int8_t(b)));
    return s;
}

inline void hex_record(std::string& out, uint32_t addr16, uint8_t type, const uint8_t* data, size_t n) {
    char buf[16];
    uint32_t sum = uint32_t(n) + (addr16 >> 8) + (addr16 & 0xFF) + type;
    std::snprintf(buf, sizeof buf, ":%02X%04X%02X", unsigned(n), unsigned(addr16 & 0xFFFF), unsigned(type));
    out += buf;
    for (size_t i = 0; i < n; i++) {
        std::snprintf(buf, sizeof buf, "%02X", data[i]);
        out += buf;
        sum += data[i];
    }
    std::snprintf(buf, sizeof buf, "%02X\r\n", unsigned((0x100 - (sum & 0xFF)) & 0xFF));
    out += buf;
}

// An application file as the device expects it: the configuration words first (App ID 0x4842
// in DEVCFG3), then the image in records of `record` bytes, then the end-of-file record.
inline std::string app_hex(const std::vector<uint8_t>& img, uint32_t record = 16) {
    std::string out;
    auto ela = [&](uint32_t hi) {
        uint8_t d[2] = {uint8_t(hi >> 8), uint8_t(hi)};
        hex_record(out, 0, 4, d, 2);
    };
    ela(0x1FC0);
    const uint8_t cfg[4][4] = {{0x48, 0x42, 0xFF, 0xFF}, {0xD9, 0xF9, 0xFF, 0xFF}, {0x5B, 0xC7, 0xFF, 0xFF},
                               {0xFF, 0xFF, 0xFF, 0x7F}};
    for (uint32_t i = 0; i < 4; i++) hex_record(out, 0x0BF0 + 4 * i, 0, cfg[i], 4);
    uint32_t hi = 0;
    for (uint32_t off = 0; off < img.size();) {
        uint32_t a = kAppBase + off;
        if ((a >> 16) != hi) {
            hi = a >> 16;
            ela(hi);
        }
        // A record never crosses a 64 KB boundary: its address is 16 bits.
        uint32_t n = std::min<uint32_t>({record, uint32_t(img.size()) - off, 0x10000 - (a & 0xFFFF)});
        hex_record(out, a & 0xFFFF, 0, img.data() + off, n);
        off += n;
    }
    hex_record(out, 0, 1, nullptr, 0);
    return out;
}

// A 32 MB FAT16 card with the file APP.HEX.
inline std::vector<uint8_t> card_with(const std::string& hex) {
    sim::CardImageSpec spec;
    spec.fat_bits = 16;
    spec.size_bytes = 32ull << 20;
    spec.entries.push_back(sim::CardEntry::file("APP.HEX", std::vector<uint8_t>(hex.begin(), hex.end()),
                                                std::string("2017-11-08 12:34:00")));
    std::string err;
    auto img = sim::make_card_image(spec, &err);
    if (img.empty()) throw std::runtime_error("card image: " + err);
    return img;
}

enum class Cpu { Native, Mips };
inline const char* cpu_name(Cpu c) { return c == Cpu::Native ? "native" : "mips"; }

// One hand-held running the bootloader. Wall time is counted inside run_until only, so that
// looking at the screen between slices does not count as the device's time.
class Rig {
public:
    Rig(Cpu cpu, const std::string& hex_path, sim::DeviceConfig cfg = {}) : hh(cfg) {
        hh.dev.trace_pin(kLed);
        hh.dev.trace_pin(kPowerLine);
        hh.dev.trace_pin(kPanelReset);
        if (cpu == Cpu::Native)
            backend = std::make_unique<sim::NativeBackend>(hh.dev);
        else {
            auto m = std::make_unique<sim::MipsBackend>(hh.dev, hex_path);
            mips = m.get();
            backend = std::move(m);
        }
    }
    ~Rig() { backend.reset(); }

    // Puts an application image (and, with `sum`, its checksum word) into the region.
    void load_region(const std::vector<uint8_t>& img, std::optional<uint32_t> sum) {
        auto& f = hh.dev.bus().flash;
        std::fill(f.begin() + (kAppBase - sim::kFlashBase), f.end(), 0xFF);
        std::copy(img.begin(), img.end(), f.begin() + (kAppBase - sim::kFlashBase));
        if (sum)
            for (int i = 0; i < 4; i++) f[kSumWord - sim::kFlashBase + i] = uint8_t(*sum >> (8 * i));
        hh.dev.flash_changed(kAppBase, kAppEnd - kAppBase);
    }

    // Fills the RAM the stack may use with a pattern, to be scanned by stack_used().
    static constexpr uint32_t kStackTop = 0xFFF8, kPattern = 0xA5C35A3C;
    void paint_stack(uint32_t from) {
        painted_from_ = from;
        for (uint32_t a = from; a < kStackTop; a += 4) std::memcpy(&hh.dev.bus().ram[a], &kPattern, 4);
    }
    uint32_t stack_used() const {
        uint32_t a = painted_from_;
        while (a < kStackTop) {
            uint32_t w;
            std::memcpy(&w, &hh.dev.bus().ram[a], 4);
            if (w != kPattern) break;
            a += 4;
        }
        return kStackTop - a;
    }

    void run_until(Cycle t) {
        auto t0 = std::chrono::steady_clock::now();
        backend->run_until(t);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    Cycle now() const { return hh.dev.now(); }

    // Runs in slices until `done` holds (checked after each slice) or `limit` device cycles have
    // passed; true when it held.
    bool run_until_cond(const std::function<bool()>& done, Cycle limit, Cycle slice = sim::from_ms(5)) {
        Cycle end = now() + limit;
        while (now() < end) {
            run_until(std::min(end, now() + slice));
            if (on_slice) on_slice();
            if (done()) return true;
        }
        return false;
    }
    bool shows(const std::string& text) {
        if (hh.panel.frame_version() != seen_version_) {
            seen_version_ = hh.panel.frame_version();
            seen_text_.clear();
            for (auto& r : sim::read_text(hh.panel.picture())) seen_text_ += r.text + "\n";
        }
        return seen_text_.find(text) != std::string::npos;
    }
    const std::string& screen_text() const { return seen_text_; }
    bool run_until_text(const std::string& text, Cycle limit) {
        return run_until_cond([&] { return shows(text); }, limit);
    }

    sim::Handheld hh;
    std::unique_ptr<sim::Backend> backend;
    sim::MipsBackend* mips = nullptr;
    double wall = 0;
    std::function<void()> on_slice;  // called after every slice (samples for the tests)

private:
    uint64_t seen_version_ = ~0ull;
    std::string seen_text_;
    uint32_t painted_from_ = kStackTop;
};

// Device times of the steps of a load, in cycles from power-on.
struct LoadTimes {
    Cycle title = 0, inserted = 0, listed = 0, confirm = 0, program_pressed = 0;
    Cycle erase_start = 0, erase_end = 0, program_start = 0, program_end = 0, seal_start = 0, seal_end = 0;
    Cycle started = 0;
    bool ok = false;
    std::string failed;  // the step that did not come
};

// Button 1 held at power-on, the card inserted on the title screen, LOAD on the list, PROGRAM
// on the confirmation; up to the application's start.
inline LoadTimes load_road(Rig& rig, std::shared_ptr<sim::Card> card, Cycle program_limit = 120 * sim::kClockHz) {
    LoadTimes t;
    auto& hh = rig.hh;
    auto fail = [&](const char* step) {
        t.failed = step;
        rig.shows("");
        t.failed += " (the screen reads: " + rig.screen_text() + ")";
        return t;
    };
    hh.buttons.set(sim::Button::B1, true);
    if (!rig.run_until_text("INSERT CARD", sim::from_ms(5000))) return fail("title screen");
    t.title = rig.now();
    hh.buttons.set(sim::Button::B1, false);
    hh.slot.insert(card);
    t.inserted = rig.now();
    if (!rig.run_until_text("LOAD", sim::from_ms(5000))) return fail("file list");
    t.listed = rig.now();
    hh.buttons.press(sim::Button::B4, rig.now(), sim::from_ms(100));
    if (!rig.run_until_text("PROGRAM", sim::from_ms(60000))) return fail("confirmation");
    t.confirm = rig.now();
    rig.run_until(rig.now() + sim::from_ms(150));  // the LOAD press is over
    t.program_pressed = rig.now();
    hh.buttons.press(sim::Button::B1, rig.now(), sim::from_ms(100));
    if (!rig.run_until_cond([&] { return hh.dev.app_started().has_value(); }, program_limit, sim::from_ms(20)))
        return fail("application start");
    t.started = *hh.dev.app_started();
    for (auto& op : hh.dev.nvm().log()) {
        using K = sim::Nvm::Kind;
        if (op.kind == K::PageErase) {
            if (!t.erase_start) t.erase_start = op.start;
            t.erase_end = op.end;
        } else if (op.kind == K::Row) {
            if (!t.program_start) t.program_start = op.start;
            t.program_end = op.end;
        } else {
            t.seal_start = op.start;
            t.seal_end = op.end;
        }
    }
    t.ok = true;
    return t;
}

// Button 1 held at power-on, then nothing more: the title screen until the device powers down.
struct IdleTimes {
    Cycle title = 0, powerdown_shown = 0, pulses_end = 0;
    bool ok = false;
};
inline IdleTimes idle_road(Rig& rig) {
    IdleTimes t;
    auto& hh = rig.hh;
    hh.buttons.set(sim::Button::B1, true);
    if (!rig.run_until_text("INSERT CARD", sim::from_ms(5000))) return t;
    t.title = rig.now();
    hh.buttons.set(sim::Button::B1, false);
    if (!rig.run_until_cond([&] { return rig.shows("Awaiting Powerdown"); }, 130 * sim::kClockHz, sim::from_ms(100)))
        return t;
    t.powerdown_shown = rig.now();
    rig.run_until(rig.now() + sim::from_ms(700));
    for (auto& e : hh.dev.pin_trace())
        if (e.pin == kPowerLine) t.pulses_end = e.at;
    t.ok = true;
    return t;
}

}  // namespace road
