// A debugging session on the mips backend: what the debugger has set, and why the CPU stopped.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "debug/target.h"

namespace sim {

struct MipsDebugSession {
    size_t hook = 0;                   // the emulator's per-instruction hook
    std::vector<uint32_t> breakpoints;  // physical addresses
    struct Watch {
        uint32_t begin, end;  // physical, [begin, end)
        WatchKind kind;
    };
    std::vector<Watch> watches;
    bool stepping = false;
    unsigned step_left = 0;  // instructions of the step still to run (a branch and its delay slot)
    bool first = false;      // the next instruction is the first since the debugger resumed
    std::optional<StopReason> stop;       // why the run that just ended stopped
    std::optional<StopReason> after_slot;  // a watch hit in a delay slot, reported after its branch
    uint32_t count = 0;                    // instructions since the last look at the debugger
    std::chrono::steady_clock::time_point last_look{};
};

}  // namespace sim
