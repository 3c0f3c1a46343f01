// Idle fast-forward: a loop that polls one register, gets the same value every time and writes
// nothing but watchdog clears can only end when something happens by itself (a timer ticks or
// rolls over, a transfer or flash operation ends, a scheduled input arrives). Once such a loop
// is recognised, the device jumps over whole iterations to just before that moment. Every
// observable behaviour stays cycle-exact; only the host's work shrinks.
//
// The parts, in the order a register read meets them:
// - the register-hold cache: a model that has just computed a register says how long it keeps
//   its value; reads of it meanwhile cost neither the bus nor the model anything;
// - the poll detector: the same register read with the same value, nothing but watchdog clears
//   in between, at the same period;
// - the state probe (probe.h), when the backend has one: the loop is seen, from its code or by
//   comparing the CPU and RAM over one iteration, to leave everything as it found it;
// - the next change: the first cycle at which what the poll reads may change by itself, from
//   the scheduler, the watchdog, the pause time and each model's next_change();
// - the jump: whole iterations skipped up to that moment, the watchdog told of the clears the
//   skipped iterations made.
//
// Device owns one of these and calls it from its register path only.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "accel/probe.h"
#include "core/bus.h"
#include "core/scheduler.h"

namespace sim {

class Device;
class SfrModel;
class Wdt;

class FastForward {
public:
    FastForward(Device& dev, bool on) : dev_(dev), on_(on) {}
    FastForward(const FastForward&) = delete;
    FastForward& operator=(const FastForward&) = delete;

    // The chip's models (those whose registers may change by themselves answer next_change()),
    // and the watchdog, whose clears a poll loop may make.
    void watch(std::vector<const SfrModel*> models, Wdt& wdt);
    void set_probe(StateProbe* p) {
        probe_ = p;
        jumps_timed_at_once_ = !p || !p->compares_timed_polls();
    }

    // --- the register path ---
    // Whether a read of the register at physical address `p` is answered from the hold
    // (`v` gets the value); any other access to the holder's 256-byte block ends the hold.
    bool read_held(uint32_t p, unsigned size, Cycle now, uint32_t& v) {
        if (p == held_.addr && now < held_.until && size == 4) {
            v = held_.value;
            return true;
        }
        if (((p ^ held_.addr) >> 8) == 0) held_.until = 0;  // a read may change it (SPIxBUF pops a word)
        return false;
    }
    // A read of the same register with the same value as the one before, and nothing but
    // watchdog clears between them, is a loop's next iteration; anything else starts again.
    // (`resetting`: a reset is pending, the CPU is about to restart.)
    void note_read(uint32_t p, uint32_t v, Cycle now, bool resetting) {
        if (!on_ || p < kSfrBase) return;
        Poll& q = poll_;
        if (q.clean && p == q.addr && v == q.value && !resetting) {
            note_poll_repeat(p);
        } else {  // a new poll: its period, kicks per iteration and probe result come with its first repeat
            q.addr = p;
            q.value = v;
            q.last = now;
            q.period = 0;
            q.kicks = 0;
            q.clean = true;
        }
    }
    // A watchdog clear may be part of a poll loop; any other write ends one.
    void note_write(uint32_t p, uint32_t v) {
        if (((p ^ held_.addr) >> 8) == 0) held_.until = 0;
        if (!on_) return;
        if (p == wdt_clear_addr_ && v == wdt_clear_value_)
            poll_.kicks++;
        else
            poll_.clean = false;
    }

    // A model that has just computed a register it reads out says that the register keeps
    // `value` until cycle `until` unless the CPU accesses another register of the 256-byte
    // block it lies in (the model's own) or something scheduled happens first.
    void hold(uint32_t phys_addr, uint32_t value, Cycle until) { held_ = {phys_addr, value, until}; }
    // Something outside the register path happened (an event ran, the board drove a pin).
    void drop_hold() { held_.until = 0; }
    // A reset: no poll, no hold.
    void reset() {
        poll_ = Poll{};
        held_ = Held{};
    }

    uint64_t cycles() const { return cycles_; }
    uint64_t jumps() const { return jumps_; }

private:
    void note_poll_repeat(uint32_t addr);
    Cycle next_change(uint32_t addr) const;
    bool timed(uint32_t addr) const;

    struct Poll {
        uint32_t addr = 0;
        uint32_t value = 0;
        Cycle last = 0;
        Cycle period = 0;
        uint32_t repeats = 0;
        uint32_t kicks = 0;       // watchdog clears since the last read
        uint32_t kicks_per = 0;   // watchdog clears per iteration
        bool clean = false;       // nothing but watchdog clears since the last read
        bool fixed = false;       // an iteration left the CPU and RAM as they were
        bool pure = false;        // the loop changes nothing but what it recomputes (pure_poll)
        bool timed = false;       // the register changes only at times its model has timed
        uint32_t noted_at = 0;    // the repeat at which the probe noted the state (0: none)
    } poll_;
    struct Held {
        uint32_t addr = 0;
        uint32_t value = 0;
        Cycle until = 0;  // 0: nothing held
    } held_;

    Device& dev_;
    bool on_;
    StateProbe* probe_ = nullptr;
    bool jumps_timed_at_once_ = true;  // a timed poll is jumped at its first repeat (no comparison)
    // What timed() said of the registers asked lately (it depends on the address alone): a
    // direct-mapped memo by register, 0 where nothing is known.
    struct TimedMemo {
        uint32_t addr = 0;
        bool timed = false;
    };
    mutable std::array<TimedMemo, 64> timed_memo_{};
    std::vector<const SfrModel*> models_;
    Wdt* wdt_ = nullptr;
    uint32_t wdt_clear_addr_ = 0, wdt_clear_value_ = 0;  // the write that clears the watchdog
    uint64_t cycles_ = 0, jumps_ = 0;
};

}  // namespace sim
