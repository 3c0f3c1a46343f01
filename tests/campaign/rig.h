// One hand-held with its firmware running, and the steps a user takes with it: power, buttons,
// the card, and reading the screen. One rig per process at a time (the native backend's
// firmware is one set of globals per process).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cpu/backend.h"
#include "handheld.h"
#include "parts/sdcard.h"

namespace campaign {

using sim::Cycle;
using sim::from_ms;

struct RigConfig {
    std::string cpu = "native";  // "native" or "mips"
    std::string image;           // the bootloader image for mips
    // How long button 1 must be held from power-on for this backend's firmware to see it at the
    // prompt (measured by measure_loader_hold; the firmware's first sample follows the panel's
    // start-up, which takes the image about 115 ms).
    Cycle loader_hold = from_ms(200);
};

// The backends this build can run ("native", and "mips" once the build has it).
bool backend_available(const std::string& cpu);

class Rig {
public:
    explicit Rig(const RigConfig& cfg);
    ~Rig();

    const RigConfig cfg;
    sim::Handheld hh;

    Cycle now() const { return hh.dev.now(); }
    void run_for(Cycle d);
    // Runs in steps of `step` until `done` holds (true) or `within` has passed (false).
    bool run_until(const std::function<bool()>& done, Cycle within, Cycle step = from_ms(5));
    bool wait_text(std::string_view text, Cycle within, Cycle step = from_ms(10));
    bool shows(std::string_view text) const;
    std::string screen() const;  // the text lines, joined by " | "

    // Button `b` down for `hold`, then up; returns once it is up again.
    void press(sim::Button b, Cycle hold = from_ms(40));

    // A card of `image` into the slot (replacing any).
    std::shared_ptr<sim::SdCard> insert(const std::vector<uint8_t>& image, sim::SdCardOptions opts = {});
    void insert(std::shared_ptr<sim::Card> card);
    void remove_card();

    // Program flash: the application region, and everything else of the chip's flash.
    std::vector<uint8_t> region() const;
    void set_region(const std::vector<uint8_t>& region);
    std::vector<uint8_t> outside_region() const;  // boot flash, then program flash below the region
    uint64_t app_starts() const { return hh.dev.app_starts(); }
    uint64_t watchdog_resets() const { return hh.dev.resets(sim::ResetCause::Watchdog); }

    void power_cut() { hh.dev.power_cut(); }
    void power_on() { hh.dev.power_on(); }

private:
    std::unique_ptr<sim::Backend> backend_;
    std::shared_ptr<sim::Card> card_;
};

// Bytes in which two equally long buffers differ.
uint64_t bytes_differing(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

}  // namespace campaign
