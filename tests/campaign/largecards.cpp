// Large legal cards (tests/support/large_cards.h): each is listed, its file chosen, loaded,
// programmed and started as a user would, with the watchdog's largest gap measured over the
// whole run. Whatever the card's size, the application must start with the file's image, the
// watchdog never bite, and nothing outside the region be touched.
#include <algorithm>
#include <cstdio>

#include "screen/text.h"
#include "steps.h"
#include "support/large_cards.h"
#include "sweeps.h"

namespace campaign {

namespace {

using sim::Button;

constexpr uint16_t kHighlight = 0xFFFF;  // the list's chosen row: white under the text

// The list's rows, top to bottom, and the highlighted one ("" for none).
std::vector<std::string> list_rows(const Rig& r, std::string* highlighted = nullptr) {
    std::vector<std::string> names;
    if (highlighted) highlighted->clear();
    for (const auto& run : sim::read_text(r.hh.panel.picture())) {
        if (run.x != 0 || run.y < 16 || run.y > 100) continue;
        if (highlighted && run.bg == kHighlight) *highlighted = run.text;
        if ((run.y - 16) % 12 == 0) names.push_back(run.text);
    }
    return names;
}

// A card's list can keep the main loop away from the buttons for a long pass (a root of tens
// of thousands of entries): a press is held long enough for the slowest of them to see it.
constexpr Cycle kCardHold = from_ms(300);
constexpr Cycle kCardWait = from_ms(30000);
constexpr Cycle kStartWait = from_ms(60000);

}  // namespace

size_t large_card_count() { return large_cards::cards().size(); }
std::string large_card_name(size_t i) { return large_cards::cards()[i].name; }

Outcome run_large_card(const Settings& s, size_t i) {
    Outcome o;
    const large_cards::LargeCard& c = large_cards::cards()[i];
    const std::vector<uint8_t>& image = large_cards::image();
    Rig r(s.rig);
    std::vector<uint8_t> outside0 = r.outside_region();
    std::vector<uint8_t> card = c.make();
    if (card.empty()) return set_note(o, "the card could not be made"), o;
    uint64_t starts = r.app_starts();
    std::string why;
    auto step = [&](bool ok, const char* what) {
        if (!ok && why.empty()) why = std::string(what) + ", screen: " + r.screen();
        return ok;
    };
    // The loader with the slot empty, then the card: from its insertion on, the watchdog's gaps
    // are the card's work (the mount, the list, the load check and the run).
    boot_loader(r);
    step(r.wait_text("EXIT", kScreenWait), "no loader screen without a card");
    r.run_for(from_ms(30));
    r.hh.dev.wdt().clear_statistics();
    Cycle t0 = r.now();
    r.insert(card);
    bool at_list = step(r.run_until([&] { return list_rows(r) == c.rows; }, kCardWait, from_ms(20)), "no list");
    if (at_list && c.rows.size() > 1) {
        r.press(Button::B2, kCardHold);
        std::string h;
        at_list = step(r.run_until([&] { return list_rows(r, &h), h == c.rows.back(); }, kCardWait, from_ms(20)),
                       "the last row never highlighted");
        r.run_for(from_ms(100));
    }
    if (at_list) {
        r.press(Button::B4, kCardHold);
        if (step(r.wait_text("PROGRAM          EXIT", kCardWait, from_ms(20)), "no confirmation screen")) {
            r.press(Button::B1, kCardHold);
            step(r.run_until([&] { return r.app_starts() > starts || r.shows("error") || r.shows("WARNING!"); },
                             kStartWait, from_ms(20)),
                 "no start");
        }
    }
    std::vector<uint8_t> region = r.region();
    o.started = r.app_starts() > starts;
    bool right = std::equal(image.begin(), image.end(), region.begin());
    if (o.started && !right) o.silent_broken = 1;
    o.measured = o.started;
    if (o.started && r.hh.dev.app_started()) o.delay = *r.hh.dev.app_started() - t0;
    o.outside_changed = bytes_differing(r.outside_region(), outside0);
    o.out_of_region_ops = r.hh.dev.nvm().outside_app_region() + r.hh.dev.nvm().misuses().size();
    o.watchdog_resets = r.watchdog_resets();
    o.max_wdt_gap = r.hh.dev.wdt().largest_gap();
    if (s.verbose)
        std::printf("  %s; largest watchdog gap %.1f ms; screen: %s\n", o.started ? "started" : "not started",
                    double(o.max_wdt_gap) / 24000.0, r.screen().c_str());
    o.ok = o.started && right && !o.outside_changed && !o.out_of_region_ops && !o.watchdog_resets;
    if (!o.ok)
        set_note(o, "started %d, right image %d, outside bytes %llu, outside ops %llu, watchdog resets %llu; %s",
                 o.started, int(right), (unsigned long long)o.outside_changed,
                 (unsigned long long)o.out_of_region_ops, (unsigned long long)o.watchdog_resets,
                 why.empty() ? r.screen().c_str() : why.c_str());
    return o;
}

}  // namespace campaign
