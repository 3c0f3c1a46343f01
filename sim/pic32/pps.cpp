#include "pps.h"

#include "pic32/osc.h"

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
// The pins input codes 0-7 select, by the input's group.
constexpr Pin kInputGroup2[8] = {{PA, 1}, {PB, 5}, {PB, 1}, {PB, 11}, {PB, 8}, {PA, 8}, {PC, 8}, {PA, 9}};
constexpr Pin kInputGroup3[8] = {{PA, 2}, {PB, 6}, {PA, 4}, {PB, 13}, {PB, 2}, {PC, 6}, {PC, 1}, {PC, 3}};
}  // namespace

void Pps::drive_output(Output output, bool level, PinLevels& out) const {
    for (const OutputMap& m : kOutputs)
        if (m.output == output && code(m.reg) == m.code) out.put(m.pin, level);
}

bool Pps::reaches(Output output, Pin pin) const {
    for (const OutputMap& m : kOutputs)
        if (m.output == output && m.pin == pin && code(m.reg) == m.code) return true;
    return false;
}

std::optional<Pin> Pps::input_pin(Reg input) const {
    uint32_t c = code(input);
    if (c > 7) return std::nullopt;
    return input == U2RXR ? kInputGroup2[c] : kInputGroup3[c];
}

Pps::Pps(Device& dev) : SfrModel(dev, kRegs) {}

void Pps::write(size_t i, uint32_t v) {
    if (dev_.osc().io_locked()) {
        dev_.note_misuse("PPS", "pin select written while IOLOCK was set");
        return;
    }
    store(i, v);
    changes_++;
    dev_.refresh_pins();
}

}  // namespace sim
