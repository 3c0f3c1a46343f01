// Peripheral pin select: the input and output mapping registers the board uses. Each holds a
// 4-bit code; SDO1, SDO2 and U2TX reach their pins through these.
#pragma once
#include "core/sfr.h"
#include "device.h"

namespace sim {

class Pps : public SfrModel {
public:
    explicit Pps(Device& dev);
    enum Reg { U2RXR = 0, SDI2R, RPA1R, RPA8R, RPB0R };
    uint32_t code(Reg r) const { return value(r) & 0xF; }
    // The remappable outputs the board uses.
    enum class Output : uint8_t { SDO1, SDO2, U2TX };
    // Puts `level` on every pin that `output` is mapped to.
    void drive_output(Output output, bool level, PinLevels& out) const;
    void write(size_t i, uint32_t v) override;
};

}  // namespace sim
