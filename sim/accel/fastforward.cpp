#include "accel/fastforward.h"

#include <algorithm>

#include "core/sfr.h"
#include "device.h"
#include "pic32/wdt.h"

namespace sim {
namespace {
constexpr uint32_t kPollRepeats = 32;  // identical iterations seen before a jump (without a probe)
// A poll of a register that changes only at times its model has timed (an SPI module's status
// during a transfer, the flash controller's NVMCON during an operation) or by the CPU's own
// accesses is jumped as soon as two reads in a row with nothing between them show the loop's
// period.
constexpr uint32_t kTimedPollRepeats = 1;
}  // namespace

void FastForward::watch(std::vector<const SfrModel*> models, Wdt& wdt) {
    models_.clear();
    for (const SfrModel* m : models)
        if (m->changes_by_itself()) models_.push_back(m);
    timed_memo_ = {};
    wdt_ = &wdt;
    wdt_clear_addr_ = wdt.clear_address();
    wdt_clear_value_ = Wdt::kClearValue;
}

bool FastForward::timed(uint32_t addr) const {
    TimedMemo& memo = timed_memo_[(addr >> 4) % timed_memo_.size()];
    if (memo.addr != addr) {
        memo = {addr, false};
        for (const SfrModel* m : models_) memo.timed = memo.timed || m->timed(addr);
    }
    return memo.timed;
}

[[gnu::flatten]] void FastForward::note_poll_repeat(uint32_t addr) {
    Poll& p = poll_;
    Cycle now = dev_.now();
    Cycle period = now - p.last;
    if (period == p.period && p.kicks == p.kicks_per) {
        p.repeats++;
    } else {
        p.period = period;
        p.kicks_per = p.kicks;
        p.repeats = 1;
        p.fixed = p.pure = false;
        p.noted_at = 0;
        p.timed = jumps_timed_at_once_ && timed(addr);
    }
    p.last = now;
    p.kicks = 0;
    p.clean = true;
    if (p.period == 0) return;
    if (probe_ && !p.fixed && probe_->pure_poll(p.period, p.kicks_per)) p.fixed = p.pure = true;
    Cycle h;  // the next change, from the same state of the device for the checks and the jump
    if (probe_ && !p.fixed && !p.timed) {
        // With a probe, only a loop seen to leave the CPU and RAM as they were is jumped (a loop
        // that counts its iterations in a register or in RAM ends by itself). Comparing the
        // whole state costs as much as some iterations (the probe says how many a jump must
        // skip to be worth it), and only where the read may be a loop's at all.
        // The state is noted at the probe's first repeat for it, or at the next where that one
        // could not be a loop's (the CPU ran straight on from the read before), and compared
        // one iteration later; a note belongs to its poll.
        bool compare = p.noted_at && p.repeats == p.noted_at + 1;
        uint32_t note_at = probe_->first_note_at();
        bool note = !p.noted_at && p.repeats >= note_at && p.repeats <= note_at + 1 && probe_->may_repeat();
        if (!compare && !note) return;
        h = next_change(addr);
        if (h == kNever || h <= now || (h - now) / p.period < probe_->comparison_worth()) return;
        if (note) {
            p.noted_at = p.repeats;
            probe_->note_state();
            return;
        }
        p.fixed = probe_->same_state();
        if (!p.fixed) return;
    } else {
        if (!p.fixed && p.repeats < (p.timed ? kTimedPollRepeats : kPollRepeats)) return;
        h = next_change(addr);
    }
    // Jump whole iterations: this read moves to the last iteration whose read still comes
    // before anything can change, so the next read is the first that may see a change.
    if (h == kNever || h <= now) return;
    Cycle n = (h - now - 1) / p.period;
    if (n < 1) return;
    Cycle jump = n * p.period;
    dev_.now_ += jump;
    p.last = dev_.now_;
    cycles_ += jump;
    jumps_++;
    if (p.kicks_per) wdt_->shift_last_clear(jump, n * p.kicks_per);
}

// The first moment at which what the CPU reads at `addr` may change without the CPU doing
// anything: anything scheduled, the watchdog and the pause count for every register; each
// model says when its own registers (or the flags it raises elsewhere) change by themselves.
Cycle FastForward::next_change(uint32_t addr) const {
    // A held register changes at the end of its hold at the earliest (attention_ is the
    // earliest of the events, the watchdog and the pause).
    if (addr == held_.addr && dev_.now() < held_.until) return std::min(dev_.attention_, held_.until);
    Cycle h = std::min({dev_.sched_.next_time(), dev_.pause_at_, dev_.wdt_deadline_});
    for (const SfrModel* m : models_) h = std::min(h, m->next_change(addr));
    return h;
}

}  // namespace sim
