#include "devicerun.h"

#include <functional>
#include <memory>

#include "cpu/native.h"
#include "handheld.h"
#include "parts/card_image.h"
#include "parts/sdcard.h"
#include "screen/text.h"

namespace tools {

namespace {

using sim::Cycle;

// The screen as lines: the runs of one text row (same y) joined by two spaces.
std::vector<std::string> screen_lines(const sim::Picture& pic, int from_y = -1000) {
    std::vector<std::string> lines;
    int y = -1;
    for (const sim::TextRun& r : sim::read_text(pic)) {
        if (r.y < from_y) continue;
        if (r.y == y && !lines.empty()) {
            lines.back() += "  " + r.text;
        } else {
            lines.push_back(r.text);
            y = r.y;
        }
    }
    return lines;
}

bool shows(const sim::Picture& pic, const char* text) { return sim::find_text(pic, text).has_value(); }

// "Done. Sum=" with its eight digits drawn (the sum is computed after the words are shown).
bool shows_sum(const sim::Picture& pic) {
    for (const sim::TextRun& run : sim::read_text(pic)) {
        auto at = run.text.find("Done. Sum=");
        if (at != std::string::npos && run.text.size() >= at + 18) return true;
    }
    return false;
}

class Session {
public:
    explicit Session(std::vector<uint8_t> card_image) : be_(hh_.dev) {
        hh_.slot.insert(std::make_shared<sim::SdCard>(hh_.dev, std::move(card_image)));
    }

    // Runs until `done` holds for the screen (looked at every 5 ms of device time) or `limit`
    // of device time has passed.
    bool run_until(const std::function<bool()>& done, Cycle limit) {
        Cycle end = hh_.dev.now() + limit;
        uint64_t seen = 0;
        while (hh_.dev.now() < end) {
            be_.run_until(hh_.dev.now() + sim::from_ms(5));
            if (hh_.panel.frame_version() != seen || hh_.dev.app_started()) {
                seen = hh_.panel.frame_version();
                if (done()) return true;
            }
        }
        return false;
    }
    void press(sim::Button b) { hh_.buttons.press(b, hh_.dev.now(), sim::from_ms(100)); }
    const sim::Picture& pic() const { return hh_.panel.picture(); }
    sim::Handheld& hh() { return hh_; }

private:
    sim::Handheld hh_;
    sim::NativeBackend be_;
};

std::string first_line(const sim::Picture& pic) {
    auto l = screen_lines(pic);
    return l.empty() ? "(blank)" : l.front();
}

}  // namespace

DeviceRun run_load_on_device(const std::vector<uint8_t>& hexfile) {
    DeviceRun r;
    sim::CardImageSpec spec;
    spec.entries.push_back(sim::CardEntry::file("APP.HEX", hexfile, std::string("2024-01-01 12:00:00")));
    sim::fit_to_files(spec);
    std::string err;
    std::vector<uint8_t> image = sim::make_card_image(spec, &err);
    if (image.empty()) {
        r.error = "cannot make a card image: " + err;
        return r;
    }

    Session s(std::move(image));
    // Button 1 held from reset: the loader, the card mounted, the file list.
    s.hh().buttons.set(sim::Button::B1, true);
    if (!s.run_until([&] { return shows(s.pic(), ".HEX file"); }, sim::from_ms(10000))) {
        r.error = "the file list did not appear; the screen shows: " + first_line(s.pic());
        return r;
    }
    s.hh().buttons.set(sim::Button::B1, false);
    s.run_until([] { return false; }, sim::from_ms(50));

    // LOAD: the load check.
    s.press(sim::Button::B4);
    // Both outcomes end with their button captions, drawn last.
    auto failed = [&] { return shows(s.pic(), "Something went bad!") && shows(s.pic(), "EXIT"); };
    if (!s.run_until([&] { return (shows(s.pic(), "PROGRAM") && shows(s.pic(), "EXIT")) || failed(); },
                     sim::from_ms(10000))) {
        r.error = "no verdict after LOAD; the screen shows: " + first_line(s.pic());
        return r;
    }
    r.ran = true;
    for (const std::string& l : screen_lines(s.pic())) {
        if (l.rfind("Checking ", 0) == 0) continue;
        r.screen.push_back(l);
    }
    if (!shows(s.pic(), "PROGRAM")) return r;

    // PROGRAM: erase, program, seal; then the check of the sum and the start.
    s.press(sim::Button::B1);
    if (!s.run_until([&] { return shows_sum(s.pic()) || failed(); },
                     sim::from_ms(300000))) {
        r.ran = false;
        r.error = "programming did not end; the screen shows: " + first_line(s.pic());
        return r;
    }
    int from_y = 0;
    if (auto m = sim::find_text(s.pic(), "Program ")) from_y = m->y + 1;
    for (const std::string& l : screen_lines(s.pic(), from_y)) r.screen.push_back(l);
    auto done = sim::find_text(s.pic(), "Done. Sum=");
    if (!done) return r;
    r.programmed = true;
    for (const sim::TextRun& run : sim::read_text(s.pic())) {
        auto at = run.text.find("Done. Sum=");
        if (at == std::string::npos) continue;
        // Eight hex digits follow; the font draws 0 and O alike.
        std::string digits = run.text.substr(at + 10, 8);
        uint32_t v = 0;
        bool ok = digits.size() == 8;
        for (char c : digits) {
            int d = c == 'O' ? 0 : (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d < 0) ok = false;
            v = v << 4 | uint32_t(d < 0 ? 0 : d);
        }
        if (!ok) {
            r.ran = false;
            r.error = "cannot read the sum off the screen: \"" + run.text + "\"";
            return r;
        }
        r.sum = v;
    }
    uint64_t starts = s.hh().dev.app_starts();
    if (!s.run_until([&] { return s.hh().dev.app_starts() > starts || (shows(s.pic(), "WARNING!") && shows(s.pic(), "TRY")); },
                     sim::from_ms(10000))) {
        r.ran = false;
        r.error = "neither the application nor the warning followed; the screen shows: " + first_line(s.pic());
        return r;
    }
    r.verified = s.hh().dev.app_starts() > starts;
    const auto& flash = s.hh().dev.bus().flash;
    r.region.assign(flash.begin() + 0x8000, flash.begin() + 0x40000);
    if (r.verified)
        r.screen.push_back("Starting");
    else
        for (const std::string& l : screen_lines(s.pic())) r.screen.push_back(l);
    return r;
}

}  // namespace tools
