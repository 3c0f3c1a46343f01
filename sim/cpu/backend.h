// A way of running firmware on the virtual device: the host-compiled firmware (native) or the
// cross-built image on the MIPS emulator (mips).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/scheduler.h"

namespace sim {

// A CPU exception as the backend entered the firmware's vector for it.
struct CpuException {
    Cycle at = 0;
    uint32_t exccode = 0;      // Cause.ExcCode
    uint32_t epc = 0;          // the faulting instruction (its branch when in a delay slot)
    std::optional<uint32_t> badvaddr;  // address errors and TLB exceptions only
    std::optional<uint32_t> instruction;  // the word at the faulting address, when it can be read
};

// ExcCode in words: "address error on load or fetch (AdEL)".
std::string exception_name(uint32_t exccode);

class Backend {
public:
    virtual ~Backend() = default;
    virtual const char* name() const = 0;
    // Runs the firmware until device time reaches `t`, or earlier the device's pause time when
    // something lowers it meanwhile (Device::set_pause_at, from a model's or a listener's call).
    // Resets (software, watchdog, power) are followed inside: the firmware starts again from its
    // reset state. While the device is switched off, time still passes and scheduled events
    // still run.
    virtual void run_until(Cycle t) = 0;
    // The latest CPU exception the firmware was sent to handle; none on a backend that cannot
    // see them (the native backend's faults are the host's).
    virtual std::optional<CpuException> last_exception() const { return std::nullopt; }
};

}  // namespace sim
