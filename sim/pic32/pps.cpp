#include "pps.h"

namespace sim {
namespace {
const RegSpec kRegs[] = {
    {"U2RXR", 0x1F80FA58, 0, 0xF, false},
    {"SDI2R", 0x1F80FA90, 0, 0xF, false},
    {"RPA1R", 0x1F80FB04, 0, 0xF, false},
    {"RPA8R", 0x1F80FB20, 0, 0xF, false},
    {"RPB0R", 0x1F80FB2C, 0, 0xF, false},
};
// Which output each code puts on a pin (the codes of the pin's group).
struct OutputMap {
    Pps::Reg reg;
    Pin pin;
    uint32_t code;
    Pps::Output output;
};
const OutputMap kOutputs[] = {
    {Pps::RPA1R, {PA, 1}, 3, Pps::Output::SDO1}, {Pps::RPA1R, {PA, 1}, 4, Pps::Output::SDO2},
    {Pps::RPA8R, {PA, 8}, 3, Pps::Output::SDO1}, {Pps::RPA8R, {PA, 8}, 4, Pps::Output::SDO2},
    {Pps::RPB0R, {PB, 0}, 2, Pps::Output::U2TX},
};
}  // namespace

void Pps::drive_output(Output output, bool level, PinLevels& out) const {
    for (const OutputMap& m : kOutputs)
        if (m.output == output && code(m.reg) == m.code) out.put(m.pin, level);
}

Pps::Pps(Device& dev) : SfrModel(dev, kRegs) {}

void Pps::write(size_t i, uint32_t v) {
    store(i, v);
    dev_.refresh_pins();
}

}  // namespace sim
