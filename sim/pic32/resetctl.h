// System unlock (SYSKEY), software reset (RSWRST) and the reset cause flags (RCON).
// A software reset takes the unlock sequence, a 1 written to RSWRST, then a read of RSWRST;
// without the unlock the write is ignored and counted as misuse.
#pragma once
#include "board/bits.h"
#include "core/sfr.h"
#include "device.h"

namespace sim {

class ResetCtl : public SfrModel {
public:
    explicit ResetCtl(Device& dev);
    enum Reg { RCON = 0, RSWRST, SYSKEY };
    void reset() override;
    uint32_t read(size_t i) override;
    void write(size_t i, uint32_t v) override;
    bool unlocked() const { return stage_ == 2; }
    uint64_t misuses() const { return misuse_; }
    // Sets the RCON flag of a reset cause (RCON is not cleared by a reset).
    void note_cause(ResetCause c);

private:
    int stage_ = 0;
    uint64_t misuse_ = 0;
};

}  // namespace sim
