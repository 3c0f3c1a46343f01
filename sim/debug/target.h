// What a debugger and a CPU backend say to each other. The backend (DebugTarget) runs the CPU
// and stops it; the debugger (DebugAgent, the GDB server) is called between runs of the CPU
// and, while the CPU is halted, looks at it and changes it. Everything happens on the thread
// that runs the device: while the agent holds the CPU halted, device time stands still and
// whoever drives the device (a script) waits.
#pragma once
#include <cstddef>
#include <cstdint>

namespace sim {

// The registers a debugger sees, in the CPU's own terms.
enum class CpuReg : uint8_t {
    Gpr0 = 0,  // Gpr0 + n: general register n (0..31)
    Lo = 32, Hi, Pc,
    Status, Cause, Epc, BadVAddr, Count, Compare,  // CP0
};
inline constexpr unsigned kCpuRegs = unsigned(CpuReg::Compare) + 1;

enum class WatchKind : uint8_t { Write, Read, Access };

struct StopReason {
    enum Kind : uint8_t {
        Attached,    // the debugger has just attached (or the CPU waits at reset for it)
        Interrupt,   // the debugger asked (Ctrl-C)
        Breakpoint,
        Watchpoint,  // shortly after a load or store that touched a watched range (data_addr)
        Step,
        Exception,   // the CPU has just entered an exception (exccode); its vector has not run
    } kind = Attached;
    uint32_t exccode = 0;
    uint32_t data_addr = 0;
    WatchKind watch = WatchKind::Write;
};

enum class Resume : uint8_t { Continue, Step, Detach };

// The CPU as a debugger may use it while it is halted. Addresses are the processor's (KSEG0 or
// KSEG1); reads and writes that touch anything else fail as a whole.
class DebugTarget {
public:
    virtual ~DebugTarget() = default;
    virtual uint32_t reg(CpuReg r) = 0;
    virtual void set_reg(CpuReg r, uint32_t value) = 0;
    virtual bool read_memory(uint32_t addr, uint8_t* out, size_t n) = 0;
    virtual bool write_memory(uint32_t addr, const uint8_t* in, size_t n) = 0;
    // Breakpoints stop before the instruction at `addr` runs; nothing is written into the code.
    virtual bool set_breakpoint(uint32_t addr, bool on) = 0;
    // Watchpoints stop the CPU shortly after a load or store that touches [addr, addr + len).
    virtual bool set_watchpoint(uint32_t addr, uint32_t len, WatchKind kind, bool on) = 0;
    virtual uint64_t device_cycles() const = 0;
};

class DebugAgent {
public:
    virtual ~DebugAgent() = default;
    // Between runs of the CPU (every few milliseconds of device time): whether it must halt
    // now (a debugger has just attached, or asks to stop). Cheap when nothing happened.
    virtual bool wants_halt() = 0;
    // Whether a debugger is attached.
    virtual bool attached() const = 0;
    // The CPU is halted for `why`: serves the debugger until it resumes the CPU, and says how.
    virtual Resume halted(DebugTarget& cpu, const StopReason& why) = 0;
};

}  // namespace sim
