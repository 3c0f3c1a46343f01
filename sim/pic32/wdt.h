// The watchdog. Its period comes from the configuration word DEVCFG1 (WDTPS, FWDTEN) read at
// reset; writing a 1 into bit 0 (WDTCONSET = 1) clears it; a time-out resets the device. It
// records the largest gap between two clears.
#pragma once
#include "board/bits.h"
#include "core/sfr.h"
#include "device.h"

namespace sim {

class Wdt : public SfrModel {
public:
    explicit Wdt(Device& dev);
    void reset() override;
    void write(size_t i, uint32_t v) override;

    // Applies the configuration word DEVCFG1 (called at every reset).
    void configure(uint32_t devcfg1);
    bool enabled() const { return enabled_; }
    Cycle period() const { return period_; }
    Cycle last_clear() const { return last_clear_; }
    uint64_t clears() const { return clears_; }
    // The largest device time between two clears, from a reset to the first clear, or from the
    // latest clear to a reset (a time-out's gap is the whole period).
    Cycle largest_gap() const { return largest_gap_; }
    void clear_statistics() { largest_gap_ = 0; clears_ = 0; }
    // Idle fast-forward skipped `dt` cycles of a loop that cleared the watchdog `n` times.
    void shift_last_clear(Cycle dt, uint64_t n) {
        last_clear_ += dt;
        clears_ += n;
        dev_.set_watchdog_deadline(deadline());
    }
    Cycle deadline() const { return enabled_ ? last_clear_ + period_ : kNever; }
    // The write that clears the watchdog: WDTCONSET = WDTCLR.
    static constexpr uint32_t kClearValue = WDTCLR;
    uint32_t clear_address() const { return regs_[0].addr + kSetOffset; }

private:
    void kick();  // a clear: counted, and the period starts again (write() then moves the deadline)
    bool enabled_ = false;
    Cycle period_ = 0;
    Cycle last_clear_ = 0;
    Cycle largest_gap_ = 0;
    uint64_t clears_ = 0;
};

}  // namespace sim
