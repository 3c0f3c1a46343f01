// Peripheral pin select: the input and output mapping registers the board uses. Each holds a
// 4-bit code; the device routes SDO1, SDO2 and U2TX to their pins from these.
#pragma once
#include "core/sfr.h"
#include "device.h"

namespace sim {

class Pps : public SfrModel {
public:
    explicit Pps(Device& dev);
    enum Reg { U2RXR = 0, SDI2R, RPA1R, RPA8R, RPB0R };
    uint32_t code(Reg r) const { return value(r) & 0xF; }
    void write(size_t i, uint32_t v) override;
};

}  // namespace sim
