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
}  // namespace

Pps::Pps(Device& dev) : SfrModel(dev, kRegs) {}

void Pps::write(size_t i, uint32_t v) {
    store(i, v);
    dev_.refresh_pins();
}

}  // namespace sim
