// I/O ports A, B and C: ANSEL, TRIS, PORT, LAT, ODC, CNPU, CNPD, each with CLR/SET/INV.
// A PORT read gives the pin levels (an analog pin reads 0); a PORT write goes to the latch.
#pragma once
#include "core/sfr.h"
#include "device.h"

namespace sim {

class Ports : public SfrModel {
public:
    explicit Ports(Device& dev);
    enum Reg { ANSEL = 0, TRIS, PORT, LAT, ODC, CNPU, CNPD, kRegsPerPort };
    uint32_t reg(Port p, Reg r) const { return value(size_t(p) * kRegsPerPort + size_t(r)); }
    // Pins that exist on the 44-pin package.
    static constexpr uint32_t present(Port p) { return p == PA ? 0x079F : p == PB ? 0xFFFF : 0x03FF; }
    uint32_t read(size_t i) override;
    bool syncs_before(size_t, bool) const override { return false; }  // nothing runs on the clock
    void write(size_t i, uint32_t v) override;
};

}  // namespace sim
