#include "osc.h"

namespace sim {
namespace {
const RegSpec kRegs[] = {
    // Running from FRC through the PLL (COSC = NOSC = 1), PLL x24, /4.
    {"OSCCON", 0x1F80F000, 0x10161120, 0x0738001F, true},
    {"REFOCON", 0x1F80F020, 0, 0x7FFFBB0F, true},
    {"REFOTRIM", 0x1F80F030, 0, 0xFF800000, true},
    {"CFGCON", 0x1F80F200, 0, 0x300D, false},
    {"DEVID", 0x1F80F220, 0x0661A053, 0, false},
};
}  // namespace

Osc::Osc(Device& dev) : SfrModel(dev, kRegs) {}

}  // namespace sim
