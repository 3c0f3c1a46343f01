// The state probe: what a backend tells the idle fast-forward (fastforward.h) about the CPU.
#pragma once
#include <cstdint>

#include "core/scheduler.h"

namespace sim {

// A backend that can compare the whole state of the CPU and RAM with the state at a moment it
// noted. With it, idle fast-forward jumps as soon as one iteration of a poll loop is seen to
// leave everything as it found it: such a loop can only end when what it reads changes.
class StateProbe {
public:
    virtual ~StateProbe() = default;
    virtual void note_state() = 0;
    virtual bool same_state() const = 0;
    // Whether the register read under way is made by a loop that is seen, from its code alone,
    // to change nothing but registers it computes afresh from what it reads (no count, no
    // stores but watchdog clears), with `period` cycles and `kicks` watchdog clears from the
    // last read to this one: such a loop is jumped at once, without comparing states.
    virtual bool pure_poll(Cycle period, uint32_t kicks) const {
        (void)period;
        (void)kicks;
        return false;
    }
    // Whether the register read under way may be another iteration of a loop that made the
    // read before it: not when the CPU has run straight on from that read (an iteration ends
    // in a branch back). Two reads of one register in a row are often no loop at all, and
    // noting the state for nothing costs as much as comparing it.
    virtual bool may_repeat() const { return true; }
    // The repeat of a poll at which its state is noted first (compared at the next). A probe
    // that cannot tell a loop's read from two reads in a row (may_repeat() always true) waits
    // for a second repeat: one more iteration of every loop, against a note for nothing at
    // every such pair of reads.
    virtual uint32_t first_note_at() const { return 1; }
    // How many iterations a jump must skip to be worth noting and comparing the state.
    virtual Cycle comparison_worth() const { return 200; }
    // Whether a poll of a register that changes only at times its model has timed (an SPI
    // module's status during a word) is jumped only after its state is compared too; if not,
    // it is jumped at its first repeat, as without a probe.
    virtual bool compares_timed_polls() const { return true; }
};

}  // namespace sim
