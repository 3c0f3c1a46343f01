#include "devicerun.h"

#include <cctype>
#include <functional>
#include <memory>

#include "cpu/image.h"
#include "cpu/mips/backend.h"
#include "cpu/native.h"
#include "handheld.h"
#include "parts/card_image.h"
#include "parts/sdcard.h"
#include "screen/text.h"

namespace tools {

std::string default_image() { return sim::default_image_path(); }

std::string card_name_for(const std::string& path) {
    std::string base = path.substr(path.find_last_of('/') + 1);
    base = base.substr(0, base.find('.'));
    std::string stem;
    for (char c : base) {
        if (stem.size() == 8) break;
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')
            stem += char(std::toupper(static_cast<unsigned char>(c)));
    }
    return (stem.empty() ? std::string("APP") : stem) + ".HEX";
}

namespace {

using sim::Cycle;

// Device time each step may take. A file of many megabytes of text takes minutes of device
// time to read through; past these the run reports that the device is still at it.
constexpr Cycle kListLimit = sim::from_ms(10000);
constexpr Cycle kCheckLimit = sim::from_ms(10 * 60 * 1000);
constexpr Cycle kProgramLimit = sim::from_ms(30 * 60 * 1000);
constexpr Cycle kStartLimit = sim::from_ms(10000);
constexpr Cycle kSample = sim::from_ms(5);

// The screen as lines: the runs of one text row (same y) joined by two spaces.
std::vector<std::string> screen_lines(const sim::Picture& pic) {
    std::vector<std::string> lines;
    int y = -1;
    for (const sim::TextRun& r : sim::read_text(pic)) {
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

// The eight digits after "Done. Sum=" (the font draws 0 and O alike).
bool read_sum(const sim::Picture& pic, uint32_t* sum) {
    for (const sim::TextRun& run : sim::read_text(pic)) {
        auto at = run.text.find("Done. Sum=");
        if (at == std::string::npos || run.text.size() < at + 18) continue;
        uint32_t v = 0;
        for (char c : run.text.substr(at + 10, 8)) {
            int d = c == 'O' ? 0 : (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d < 0) return false;
            v = v << 4 | uint32_t(d);
        }
        *sum = v;
        return true;
    }
    return false;
}

class Session {
public:
    Session(std::vector<uint8_t> card_image, const DeviceRunOptions& opts) {
        if (opts.cpu == "native")
            be_ = std::make_unique<sim::NativeBackend>(hh_.dev);
        else
            be_ = std::make_unique<sim::MipsBackend>(hh_.dev, opts.image.empty() ? default_image() : opts.image);
        // The card is of the kind a real card of its size is.
        auto store = std::make_shared<sim::CardStore>(std::move(card_image));
        auto card_opts = *sim::SdCard::options_for(*store, std::nullopt, nullptr);
        hh_.slot.insert(std::make_shared<sim::SdCard>(hh_.dev, std::move(store), card_opts));
        resets_ = hh_.dev.resets(sim::ResetCause::Watchdog);
    }

    // Runs until `done` holds for the screen (looked at every 5 ms of device time), the
    // watchdog resets the device, or `limit` of device time has passed. The last screen seen
    // before a reset is kept.
    enum class End { Done, WatchdogReset, TimeLimit };
    End run_until(const std::function<bool()>& done, Cycle limit) {
        Cycle end = hh_.dev.now() + limit;
        uint64_t seen = 0;
        while (hh_.dev.now() < end) {
            be_->run_until(hh_.dev.now() + kSample);
            if (hh_.dev.resets(sim::ResetCause::Watchdog) != resets_) return End::WatchdogReset;
            if (hh_.panel.frame_version() != seen || hh_.dev.app_started()) {
                seen = hh_.panel.frame_version();
                last_lines_ = screen_lines(pic());
                if (done()) return End::Done;
            }
        }
        return End::TimeLimit;
    }
    void press(sim::Button b) { hh_.buttons.press(b, hh_.dev.now(), sim::from_ms(100)); }
    const sim::Picture& pic() const { return hh_.panel.picture(); }
    sim::Handheld& hh() { return hh_; }
    // The lines of the screen at the latest look before the run stopped.
    const std::vector<std::string>& last_lines() const { return last_lines_; }

private:
    sim::Handheld hh_;
    std::unique_ptr<sim::Backend> be_;
    uint64_t resets_ = 0;
    std::vector<std::string> last_lines_;
};

std::string first_line(const std::vector<std::string>& lines) { return lines.empty() ? "(blank)" : lines.front(); }

}  // namespace

DeviceRun run_load_on_device(const std::vector<uint8_t>& hexfile, const DeviceRunOptions& opts) {
    DeviceRun r;
    sim::CardImageSpec spec;
    spec.entries.push_back(sim::CardEntry::file(opts.card_name, hexfile, std::string("2024-01-01 12:00:00")));
    sim::fit_to_files(spec);
    std::string err;
    std::vector<uint8_t> image = sim::make_card_image(spec, &err);
    if (image.empty()) {
        r.error = "cannot make a card image: " + err;
        return r;
    }

    std::unique_ptr<Session> session;
    try {
        session = std::make_unique<Session>(std::move(image), opts);
    } catch (const std::exception& ex) {
        r.error = std::string("cannot start the ") + opts.cpu + " backend: " + ex.what();
        return r;
    }
    Session& s = *session;
    auto add_screen = [&](const std::vector<std::string>& lines) {
        r.screens.push_back(lines);
        r.screen.insert(r.screen.end(), lines.begin(), lines.end());
    };
    // The watchdog's reset is the device's verdict: what it showed last, and the reset.
    auto reset = [&] {
        r.ran = true;
        r.watchdog_reset = true;
        add_screen(s.last_lines());
        return r;
    };
    using End = Session::End;

    // Button 1 held from reset: the loader, the card mounted, the file list.
    s.hh().buttons.set(sim::Button::B1, true);
    End e = s.run_until([&] { return shows(s.pic(), ".HEX file"); }, kListLimit);
    if (e != End::Done) {
        r.error = "the file list did not appear; the screen shows: " + first_line(s.last_lines());
        return r;
    }
    s.hh().buttons.set(sim::Button::B1, false);
    s.run_until([] { return false; }, sim::from_ms(50));

    // LOAD: the load check. Both outcomes end with their button captions, drawn last.
    s.press(sim::Button::B4);
    auto failed = [&] { return shows(s.pic(), "Something went bad!") && shows(s.pic(), "EXIT"); };
    e = s.run_until([&] { return (shows(s.pic(), "PROGRAM") && shows(s.pic(), "EXIT")) || failed(); }, kCheckLimit);
    if (e == End::WatchdogReset) return reset();
    if (e == End::TimeLimit) {
        r.error = "the load check gave no verdict within 10 minutes of device time; the screen shows: " +
                  first_line(s.last_lines());
        return r;
    }
    r.ran = true;
    add_screen(screen_lines(s.pic()));
    if (!shows(s.pic(), "PROGRAM")) return r;

    // PROGRAM: erase, program, seal; then the check of the sum and the start.
    s.press(sim::Button::B1);
    e = s.run_until([&] { return shows_sum(s.pic()) || failed(); }, kProgramLimit);
    if (e == End::WatchdogReset) return reset();
    if (e == End::TimeLimit) {
        r.ran = false;
        r.error = "programming did not end within 30 minutes of device time; the screen shows: " +
                  first_line(s.last_lines());
        return r;
    }
    if (!shows_sum(s.pic())) {
        add_screen(screen_lines(s.pic()));
        return r;
    }
    r.programmed = true;
    if (!read_sum(s.pic(), &r.sum)) {
        r.ran = false;
        r.error = "cannot read the sum off the screen";
        return r;
    }
    // The seal follows the sum: either the verification clears the screen, or a flash error
    // is added to it.
    const std::vector<std::string> done_screen = screen_lines(s.pic());
    uint64_t starts = s.hh().dev.app_starts();
    e = s.run_until(
        [&] {
            return s.hh().dev.app_starts() > starts || failed() ||
                   (shows(s.pic(), "WARNING!") && shows(s.pic(), "TRY"));
        },
        kStartLimit);
    if (e == End::WatchdogReset) {
        add_screen(done_screen);
        return reset();
    }
    if (e == End::TimeLimit) {
        r.ran = false;
        r.error = "neither the application nor the warning followed; the screen shows: " + first_line(s.last_lines());
        return r;
    }
    const auto& flash = s.hh().dev.bus().flash;
    r.region.assign(flash.begin() + 0x8000, flash.begin() + 0x40000);
    if (failed()) {  // the seal did not take
        add_screen(screen_lines(s.pic()));
        return r;
    }
    add_screen(done_screen);
    r.verified = s.hh().dev.app_starts() > starts;
    add_screen(r.verified ? std::vector<std::string>{"Starting"} : screen_lines(s.pic()));
    return r;
}

}  // namespace tools
