// A way of running firmware on the virtual device: the host-compiled firmware (native) or the
// cross-built image on the MIPS emulator (mips).
#pragma once
#include "core/scheduler.h"

namespace sim {

class Backend {
public:
    virtual ~Backend() = default;
    virtual const char* name() const = 0;
    // Runs the firmware until device time reaches `t`. Resets (software, watchdog, power) are
    // followed inside: the firmware starts again from its reset state. While the device is
    // switched off, time still passes and scheduled events still run.
    virtual void run_until(Cycle t) = 0;
};

}  // namespace sim
