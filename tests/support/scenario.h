// Whole-device scenarios: a hand-held, a backend running the bootloader on it, and the things a
// user does (buttons at device times, cards in and out) and sees (the screen's text).
//
// The backend is a parameter, so the same scenario runs on the host-compiled firmware (native)
// and on the cross-built image (mips). Tests that need a native-only facility
// (calling firmware functions, the stand-in application's behaviour) check native() first.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cpu/backend.h"
#include "cpu/native.h"
#include "handheld.h"
#include "parts/card_image.h"
#include "parts/sdcard.h"
#include "screen/text.h"

namespace scenario {

using sim::Button;
using sim::Cycle;
using sim::from_ms;
using sim::from_us;

enum class BackendKind { Native, Mips };
const char* backend_name(BackendKind k);
// The kinds the scenario suites run on: native and mips.
std::vector<BackendKind> available_backends();

class Scenario {
public:
    explicit Scenario(BackendKind kind = BackendKind::Native, sim::DeviceConfig cfg = {});
    ~Scenario();
    Scenario(const Scenario&) = delete;
    Scenario& operator=(const Scenario&) = delete;

    sim::Handheld hh;
    sim::Device& dev() { return hh.dev; }
    sim::Backend& backend() { return *backend_; }
    sim::NativeBackend* native() { return native_; }
    BackendKind kind() const { return kind_; }

    // --- program flash (set before the run, or between runs) ---
    // Writes `image` into the application region from 0x1D008000 (the rest erased) and, with
    // `seal`, its correct checksum word.
    void load_app(const std::vector<uint8_t>& image, bool seal = true);
    uint8_t flash_byte(uint32_t phys_addr) const;
    uint32_t flash_word(uint32_t phys_addr) const;

    // --- time ---
    Cycle now() const { return hh.dev.now(); }
    void run_for(Cycle d) { run_until(now() + d); }
    void run_until(Cycle t);
    // Runs in steps of `step` until `cond` holds or `within` has passed; true if it held.
    bool run_until(const std::function<bool()>& cond, Cycle within, Cycle step = from_ms(1));
    bool run_until_text(std::string_view text, Cycle within, Cycle step = from_ms(1));
    // The next time Timer4 raises the tick flag.
    Cycle next_tick() const;

    // --- buttons ---
    void press(Button b, Cycle hold = from_ms(50)) { press_at(b, now(), hold); }
    void press_at(Button b, Cycle at, Cycle hold = from_ms(50)) { hh.buttons.press(b, at, hold); }
    void hold(Button b) { hh.buttons.set(b, true); }
    void hold_at(Button b, Cycle at) { hh.buttons.hold_at(b, at); }
    void release(Button b) { hh.buttons.set(b, false); }
    void release_at(Button b, Cycle at) { hh.buttons.release_at(b, at); }
    // Presses a button and runs until the firmware has seen it and had time to act (a cleared
    // screen takes the panel's re-initialisation, about 70 ms, and a title screen about 180 ms
    // natively, longer on the mips backend, whose byte sum is slower).
    void tap(Button b, Cycle settle = from_ms(400));

    // --- card ---
    std::shared_ptr<sim::SdCard> insert_card(std::vector<uint8_t> image, sim::SdCardOptions opts = {});
    // A FAT16 card made by mkfs.fat and mcopy holding `entries`.
    std::shared_ptr<sim::SdCard> insert_files(std::vector<sim::CardEntry> entries, sim::SdCardOptions opts = {});
    void remove_card() { hh.slot.remove(); }

    // --- the loader ---
    // Holds button 1 from power-on until the title screen is drawn, then lets go.
    void enter_loader();
    // From the title screen: inserts a card with `entries` and runs until the list is drawn.
    std::shared_ptr<sim::SdCard> insert_and_list(std::vector<sim::CardEntry> entries, sim::SdCardOptions opts = {});

    // --- screen ---
    std::vector<sim::TextRun> runs() const { return sim::read_text(hh.panel.picture()); }
    // Each text line of the screen, top to bottom: the runs on one y, in x order, with spaces
    // standing for the gaps between them.
    std::vector<std::string> lines() const;
    // The screen as "y=..: text" lines, for failure messages.
    std::string screen() const;
    bool shows(std::string_view text) const { return find(text).has_value(); }
    std::optional<sim::TextMatch> find(std::string_view text) const {
        return sim::find_text(hh.panel.picture(), text);
    }
    bool blank() const { return runs().empty(); }

private:
    BackendKind kind_;
    std::unique_ptr<sim::Backend> backend_;
    sim::NativeBackend* native_ = nullptr;
};

// Builds a card image (FAT16 of 20 MB unless told otherwise) with the ordinary tools; fails the test (and returns empty) if the
// tools refuse.
std::vector<uint8_t> card_image(std::vector<sim::CardEntry> entries, unsigned fat_bits = 16);
std::vector<uint8_t> bytes_of(const std::string& s);
// The root directory entry with the 11-byte name `name11` ("NAME    EXT") in a card image, or
// nullptr. Tests patch entries in ways the tools do not make (dates, duplicate names).
uint8_t* dir_entry(std::vector<uint8_t>& image, const char* name11);
// Number of text runs on the screen equal to `text`.
size_t count_runs(const Scenario& s, std::string_view text);

// Colours as the console draws them.
inline constexpr uint16_t kWhite = 0xFFFF, kBlack = 0x0000, kRed = 0xF800, kYellow = 0xFFE0, kBlue = 0x001F;

// A text expected on the screen with the position of its first glyph and its colour.
struct Placed {
    const char* text;
    int x, y;
    uint16_t fg;
};
// Fails the test (with the screen's text) for each text missing or misplaced.
void expect_placed(const Scenario& s, const std::vector<Placed>& want);

}  // namespace scenario
