#include "pmp.h"

namespace sim {
namespace {
const RegSpec kRegs[] = {
    {"PMCON", 0x1F807000, 0, 0xBFFF, true},
    {"PMMODE", 0x1F807010, 0, 0x7FFF, true},
    {"PMADDR", 0x1F807020, 0, 0xFFFF, true},
    {"PMDOUT", 0x1F807030, 0, 0xFFFF, true},
    {"PMDIN", 0x1F807040, 0, 0xFFFF, true},
    {"PMAEN", 0x1F807050, 0, 0xFFFF, true},
    {"PMSTAT", 0x1F807060, 0x008F, 0, true},
};
}  // namespace

Pmp::Pmp(Device& dev) : SfrModel(dev, kRegs) {}

void Pmp::write(size_t i, uint32_t v) {
    store(i, v);
    dev_.refresh_pins();
}

}  // namespace sim
