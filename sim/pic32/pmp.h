// Parallel master port, as far as the board uses it: PMADDR bit 10 drives RA10 (PMA10) while
// PMAEN bit 10 is set.
#pragma once
#include "board/bits.h"
#include "core/sfr.h"
#include "device.h"

namespace sim {

class Pmp : public SfrModel {
public:
    explicit Pmp(Device& dev);
    enum Reg { CON = 0, MODE, ADDR, DOUT, DIN, AEN, STAT };
    void write(size_t i, uint32_t v) override;
    static constexpr Pin kPma10Pin{PA, 10};
    bool drives_pma10() const { return value(AEN) & PMA10; }
    bool pma10() const { return value(ADDR) & PMA10; }
    bool drives_pins() const override { return true; }
    void drive_pins(PinLevels& out) const override {
        if (drives_pma10()) out.put(kPma10Pin, pma10());
    }
};

}  // namespace sim
