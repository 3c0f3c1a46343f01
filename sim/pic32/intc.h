// Interrupt flag and enable registers. Nothing is ever vectored: the firmware polls the flags.
#pragma once
#include "core/sfr.h"
#include "device.h"

namespace sim {

class Intc : public SfrModel {
public:
    explicit Intc(Device& dev);
    enum Reg { INTCON = 0, IFS0, IFS1, IEC0, IEC1 };
    // A peripheral raises flag bits of IFS0 (n = 0) or IFS1 (n = 1).
    void raise(int n, uint32_t bits) { val_[n == 0 ? IFS0 : IFS1] |= bits; }
    void sync() override { dev_.sync_timers(); }
};

}  // namespace sim
