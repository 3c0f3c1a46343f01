// A debugging session on the mips backend: what the debugger has set, and why the CPU stopped.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "debug/target.h"

namespace sim {

struct MipsDebugSession {
    std::vector<uint32_t> breakpoints;  // as the debugger gave them (the code's linked addresses)
    struct Watch {
        uint32_t begin, end;  // physical, [begin, end)
        WatchKind kind;
        std::vector<size_t> hooks;  // the emulator's memory hooks (through KSEG0 and KSEG1)
    };
    std::vector<Watch> watches;
    enum class Run : uint8_t {
        Free,
        Step,           // one instruction for the debugger
        StepThenFree,   // off a breakpoint, then free
        ToBreakpoint,   // instruction by instruction from the start of a block to a breakpoint in it
    } run = Run::Free;
    bool counting = false;    // the next run of the emulator is one instruction (a branch with its slot)
    uint32_t count_from = 0;  // where it starts
    uint32_t count_len = 1;   // instructions it runs
    uint32_t target = 0;      // Run::ToBreakpoint: the breakpoint
    std::optional<StopReason> stop;  // why the CPU stopped
};

}  // namespace sim
