#include "intc.h"

namespace sim {
namespace {
const RegSpec kRegs[] = {
    {"INTCON", 0x1F881000, 0, 0x0001171F, true},
    {"IFS0", 0x1F881030, 0, 0xFFFFFFFF, true},
    {"IFS1", 0x1F881040, 0, 0xFFFFFFFF, true},
    {"IEC0", 0x1F881060, 0, 0xFFFFFFFF, true},
    {"IEC1", 0x1F881070, 0, 0xFFFFFFFF, true},
};
}  // namespace

Intc::Intc(Device& dev) : SfrModel(dev, kRegs) {}

}  // namespace sim
