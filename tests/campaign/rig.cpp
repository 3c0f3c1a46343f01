#include "rig.h"

#include <stdexcept>

#include "app_image.h"
#include "cpu/native.h"
#include "screen/text.h"
#if __has_include("cpu/mips/backend.h")
#include "cpu/mips/backend.h"
#define CAMPAIGN_HAVE_MIPS 1
#endif

namespace campaign {

bool backend_available(const std::string& cpu) {
#ifdef CAMPAIGN_HAVE_MIPS
    if (cpu == "mips") return true;
#endif
    return cpu == "native";
}

Rig::Rig(const RigConfig& c) : cfg(c) {
    if (cfg.cpu == "native") {
        backend_ = std::make_unique<sim::NativeBackend>(hh.dev);
#ifdef CAMPAIGN_HAVE_MIPS
    } else if (cfg.cpu == "mips") {
        backend_ = std::make_unique<sim::MipsBackend>(hh.dev, cfg.image);
#endif
    } else {
        throw std::runtime_error("no backend " + cfg.cpu + " in this build");
    }
}

Rig::~Rig() = default;

void Rig::run_for(Cycle d) { backend_->run_until(hh.dev.now() + d); }

bool Rig::run_until(const std::function<bool()>& done, Cycle within, Cycle step) {
    Cycle end = hh.dev.now() + within;
    for (;;) {
        if (done()) return true;
        if (hh.dev.now() >= end) return false;
        backend_->run_until(std::min(end, hh.dev.now() + step));
    }
}

bool Rig::shows(std::string_view text) const { return sim::find_text(hh.panel.picture(), text).has_value(); }

bool Rig::wait_text(std::string_view text, Cycle within, Cycle step) {
    return run_until([&] { return shows(text); }, within, step);
}

std::string Rig::screen() const {
    std::string s;
    for (const auto& run : sim::read_text(hh.panel.picture())) {
        if (!s.empty()) s += " | ";
        s += run.text;
    }
    return s;
}

void Rig::press(sim::Button b, Cycle hold) {
    hh.buttons.set(b, true);
    run_for(hold);
    hh.buttons.set(b, false);
    run_for(from_ms(20));
}

std::shared_ptr<sim::SdCard> Rig::insert(const std::vector<uint8_t>& image, sim::SdCardOptions opts) {
    auto card = std::make_shared<sim::SdCard>(hh.dev, image, opts);
    insert(card);
    return card;
}

void Rig::insert(std::shared_ptr<sim::Card> card) {
    card_ = card;  // kept alive here too, so that a card may be taken out from inside an exchange
    hh.slot.insert(std::move(card));
}

void Rig::remove_card() { hh.slot.remove(); }

std::vector<uint8_t> Rig::region() const {
    const auto& f = hh.dev.bus().flash;
    return std::vector<uint8_t>(f.begin() + (kAppBase - sim::kFlashBase), f.begin() + (kAppEnd - sim::kFlashBase));
}

void Rig::set_region(const std::vector<uint8_t>& region) {
    auto& f = hh.dev.bus().flash;
    std::copy(region.begin(), region.end(), f.begin() + (kAppBase - sim::kFlashBase));
    hh.dev.flash_changed(kAppBase, uint32_t(region.size()));
}

std::vector<uint8_t> Rig::outside_region() const {
    const auto& bus = hh.dev.bus();
    std::vector<uint8_t> v(bus.boot.begin(), bus.boot.end());
    v.insert(v.end(), bus.flash.begin(), bus.flash.begin() + (kAppBase - sim::kFlashBase));
    return v;
}

uint64_t bytes_differing(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    uint64_t n = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
    for (size_t i = 0; i < a.size() && i < b.size(); i++) n += a[i] != b[i];
    return n;
}

}  // namespace campaign
