#include "ports.h"

namespace sim {
namespace {

// Analog-capable pins come up analog after reset.
constexpr uint32_t kAnalogA = 0x0003, kAnalogB = 0xF00F, kAnalogC = 0x000F;

#define PORT_REGS(L, base, analog)                           \
    {"ANSEL" L, base + 0x00, analog, 0xFFFF, true},                  \
    {"TRIS" L, base + 0x10, 0xFFFF, 0xFFFF, true},                  \
    {"PORT" L, base + 0x20, 0, 0xFFFF, true},                        \
    {"LAT" L, base + 0x30, 0, 0xFFFF, true},                         \
    {"ODC" L, base + 0x40, 0, 0xFFFF, true},                         \
    {"CNPU" L, base + 0x50, 0, 0xFFFF, true},                        \
    {"CNPD" L, base + 0x60, 0, 0xFFFF, true}

const RegSpec kRegs[] = {
    PORT_REGS("A", 0x1F886000, kAnalogA),
    PORT_REGS("B", 0x1F886100, kAnalogB),
    PORT_REGS("C", 0x1F886200, kAnalogC),
};

}  // namespace

Ports::Ports(Device& dev) : SfrModel(dev, kRegs) {}


uint32_t Ports::read(size_t i) {
    Port p = Port(i / kRegsPerPort);
    if (i % kRegsPerPort == PORT) return dev_.port_levels(p) & ~reg(p, ANSEL) & present(p);
    return val_[i];
}

void Ports::write(size_t i, uint32_t v) {
    Port p = Port(i / kRegsPerPort);
    bool latch = i % kRegsPerPort == PORT || i % kRegsPerPort == LAT;  // writing PORT writes the latch
    size_t r = latch ? size_t(p) * kRegsPerPort + LAT : i;
    uint32_t before = val_[r];
    store(r, v);
    // A port's registers set only its own pins, and the same value leaves them as they are.
    uint32_t changed = val_[r] ^ before;
    if (!changed) return;
    if (latch)
        dev_.latch_changed(p, changed);
    else
        dev_.refresh_port(p);
}

}  // namespace sim
