// Runs independent cases in worker processes, up to `jobs` at a time: each case gets a fresh
// process of its own (forked from a parent that has no device running), so that every case
// starts from the same state and one that crashes or hangs costs only itself.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace campaign {

// What a case hands back to the parent. Plain data: it crosses a pipe.
struct Outcome {
    uint8_t done = 0;           // the case ran to its end (0: crashed, hung or aborted)
    uint8_t ok = 0;             // every check of the case held
    uint8_t silent_broken = 0;  // the application started without warning from an incomplete region
    uint8_t recovered = 0;      // loading the file again afterwards verified and started it
    uint8_t warned = 0;         // the bad-checksum warning was shown after the fault
    uint8_t started = 0;        // the application started after the fault without a warning
    uint8_t sealed_incomplete = 0;  // the checksum word was programmed over incomplete input
    uint8_t measured = 0;       // `delay` holds a measurement
    uint64_t outside_changed = 0;   // bytes outside the application region that changed
    uint64_t out_of_region_ops = 0; // flash operations aimed outside the region (or refused)
    uint64_t watchdog_resets = 0;   // resets by the watchdog that nothing expected
    uint64_t max_wdt_gap = 0;       // largest device time between watchdog clears (cycles)
    uint64_t delay = 0;             // case-specific device time (cycles), e.g. removal to title
    uint64_t value = 0;             // case-specific count
    char note[200] = {};
};

void set_note(Outcome& o, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Runs fn(i) for i in [0, n) in worker processes and returns the outcomes in order. A worker
// that dies or outlives `timeout_s` of wall time gives an outcome with done = 0 and a note.
std::vector<Outcome> run_cases(size_t n, unsigned jobs, const std::function<Outcome(size_t)>& fn,
                               double timeout_s = 300);

}  // namespace campaign
