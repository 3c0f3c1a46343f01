// Oscillator and configuration registers that are kept but have no effect on the model: OSCCON,
// the reference clock output (REFOCON, REFOTRIM), CFGCON and the read-only DEVID.
#pragma once
#include "core/sfr.h"
#include "device.h"

namespace sim {

class Osc : public SfrModel {
public:
    explicit Osc(Device& dev);
};

}  // namespace sim
