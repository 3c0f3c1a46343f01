#include "wdt.h"

#include <algorithm>

namespace sim {
namespace {
const RegSpec kRegs[] = {
    {"WDTCON", 0x1F800000, 0, 0x8003, true},
};
}  // namespace

Wdt::Wdt(Device& dev) : SfrModel(dev, kRegs) {}

void Wdt::configure(uint32_t devcfg1) {
    uint32_t wdtps = (devcfg1 >> 16) & 0x1F;
    if (wdtps > 20) wdtps = 20;  // the postscaler ends at 1:1048576
    // Nominal 1 ms base period of the low-power RC oscillator, times 2^WDTPS.
    period_ = (Cycle(1) << wdtps) * from_ms(1);
    enabled_ = (devcfg1 >> 23) & 1;
    val_[0] = (enabled_ ? WDT_ON : 0u) | (wdtps << WDT_SWDTPS_SHIFT);
    last_clear_ = dev_.now();
    dev_.set_watchdog_deadline(deadline());
}

void Wdt::reset() {
    // The stretch that the reset ends counts as a gap too: a time-out's is the whole period.
    if (enabled_) largest_gap_ = std::max(largest_gap_, dev_.now() - last_clear_);
    // The configuration is applied again by the device right after the reset.
    last_clear_ = dev_.now();
}

void Wdt::kick() {
    Cycle gap = dev_.now() - last_clear_;
    largest_gap_ = std::max(largest_gap_, gap);
    clears_++;
    last_clear_ = dev_.now();
}

void Wdt::write(size_t, uint32_t v) {
    bool was_on = enabled_;
    if (v & WDTCLR) kick();
    // ON can be set by software; with FWDTEN the watchdog cannot be switched off.
    if ((v & WDT_ON) && !was_on) {
        enabled_ = true;
        last_clear_ = dev_.now();
    }
    val_[0] = (val_[0] & ~(WDT_ON | WDTWINEN)) | (v & WDTWINEN) | (enabled_ ? WDT_ON : 0u);
    dev_.set_watchdog_deadline(deadline());  // once, after the clear and the switch
}

}  // namespace sim
