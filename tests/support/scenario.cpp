#include "support/scenario.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "cpu/mips/backend.h"
#include "pic32/timer.h"
#include "support/hexgen.h"

namespace scenario {

const char* backend_name(BackendKind k) { return k == BackendKind::Native ? "native" : "mips"; }

std::vector<BackendKind> available_backends() { return {BackendKind::Native, BackendKind::Mips}; }

Scenario::Scenario(BackendKind kind, sim::DeviceConfig cfg) : hh(cfg), kind_(kind) {
    if (kind == BackendKind::Native) {
        auto b = std::make_unique<sim::NativeBackend>(hh.dev);
        native_ = b.get();
        backend_ = std::move(b);
    } else {
        backend_ = std::make_unique<sim::MipsBackend>(hh.dev, PLOVER_BUILD_DIR "/firmware/plover.hex");
    }
}

Scenario::~Scenario() = default;

void Scenario::load_app(const std::vector<uint8_t>& image, bool seal) {
    auto& f = hh.dev.bus().flash;
    std::fill(f.begin() + 0x8000, f.end(), 0xFF);
    std::copy(image.begin(), image.end(), f.begin() + 0x8000);
    if (seal) {
        uint32_t sum = hexgen::region_sum(image);
        std::memcpy(f.data() + 0x3FFFC, &sum, 4);
    }
    hh.dev.flash_changed(0x1D008000, 0x38000);
}

uint8_t Scenario::flash_byte(uint32_t a) const { return hh.dev.bus().flash[a - sim::kFlashBase]; }

uint32_t Scenario::flash_word(uint32_t a) const {
    uint32_t w;
    std::memcpy(&w, hh.dev.bus().flash.data() + (a - sim::kFlashBase), 4);
    return w;
}

void Scenario::run_until(Cycle t) {
    if (t > now()) backend_->run_until(t);
}

bool Scenario::run_until(const std::function<bool()>& cond, Cycle within, Cycle step) {
    Cycle end = now() + within;
    for (;;) {
        if (cond()) return true;
        if (now() >= end) return false;
        run_until(std::min(end, now() + step));
    }
}

bool Scenario::run_until_text(std::string_view text, Cycle within, Cycle step) {
    return run_until([&] { return shows(text); }, within, step);
}

Cycle Scenario::next_tick() const {
    const_cast<sim::Device&>(hh.dev).sync_timers();
    return const_cast<sim::Handheld&>(hh).dev.timer4().next_rollover();
}

void Scenario::tap(Button b, Cycle settle) {
    press(b);
    run_for(settle);
}

std::shared_ptr<sim::SdCard> Scenario::insert_card(std::vector<uint8_t> image, sim::SdCardOptions opts) {
    auto card = std::make_shared<sim::SdCard>(hh.dev, std::move(image), opts);
    hh.slot.insert(card);
    return card;
}

std::shared_ptr<sim::SdCard> Scenario::insert_files(std::vector<sim::CardEntry> entries, sim::SdCardOptions opts) {
    return insert_card(card_image(std::move(entries)), opts);
}

std::vector<std::string> Scenario::lines() const {
    std::map<int, std::vector<const sim::TextRun*>> by_y;
    auto all = runs();
    for (auto& r : all) by_y[r.y].push_back(&r);
    std::vector<std::string> out;
    for (auto& [y, rs] : by_y) {
        std::string line;
        for (auto* r : rs) {
            size_t col = size_t((r->x + 3) / 6);
            if (!line.empty()) col = std::max(col, line.size() + 1);
            line.resize(std::max(line.size(), col), ' ');
            line += r->text;
        }
        out.push_back(line);
    }
    return out;
}

std::string Scenario::screen() const {
    std::ostringstream s;
    for (auto& r : runs()) s << "  y=" << r.y << " x=" << r.x << " " << std::hex << r.fg << std::dec << ": \"" << r.text << "\"\n";
    return s.str();
}

std::vector<uint8_t> card_image(std::vector<sim::CardEntry> entries, unsigned fat_bits) {
    sim::CardImageSpec spec;
    spec.fat_bits = fat_bits;
    spec.size_bytes = fat_bits == 12 ? (2ull << 20) : fat_bits == 16 ? (20ull << 20) : (40ull << 20);
    if (fat_bits == 32) spec.sectors_per_cluster = 1;
    spec.entries = std::move(entries);
    std::string err;
    auto img = sim::make_card_image(spec, &err);
    EXPECT_FALSE(img.empty()) << err;
    return img;
}

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

uint8_t* dir_entry(std::vector<uint8_t>& image, const char* name11) {
    for (size_t off = 0; off + 32 <= image.size(); off += 32)
        if (std::memcmp(image.data() + off, name11, 11) == 0 && image[off + 11] <= 0x3F) return image.data() + off;
    return nullptr;
}

size_t count_runs(const Scenario& s, std::string_view text) {
    size_t n = 0;
    for (auto& r : s.runs()) n += r.text == text;
    return n;
}

void Scenario::enter_loader() {
    hold(Button::B1);
    bool shown = run_until_text("EXIT", from_ms(500));
    EXPECT_TRUE(shown) << screen();
    release(Button::B1);
    run_for(from_ms(30));
}

std::shared_ptr<sim::SdCard> Scenario::insert_and_list(std::vector<sim::CardEntry> entries, sim::SdCardOptions opts) {
    auto card = insert_files(std::move(entries), opts);
    bool listed = run_until([&] { return shows(".HEX file") || shows("No .HEX files found"); }, from_ms(3000));
    EXPECT_TRUE(listed) << screen();
    run_for(from_ms(100));  // the rows
    return card;
}

void expect_placed(const Scenario& s, const std::vector<Placed>& want) {
    for (auto& w : want) {
        auto m = s.find(w.text);
        ASSERT_TRUE(m) << "\"" << w.text << "\" missing; screen:\n" << s.screen();
        EXPECT_EQ(m->x, w.x) << w.text;
        EXPECT_EQ(m->y, w.y) << w.text;
        EXPECT_EQ(m->fg, w.fg) << w.text;
    }
}

}  // namespace scenario
