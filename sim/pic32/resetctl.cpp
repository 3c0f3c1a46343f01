#include "resetctl.h"

namespace sim {
namespace {
const RegSpec kRegs[] = {
    {"RCON", 0x1F80F600, 0, 0x000003DF, true},
    {"RSWRST", 0x1F80F610, 0, 0x1, true},
    {"SYSKEY", 0x1F80F230, 0, 0xFFFFFFFF, false},
};
}  // namespace

ResetCtl::ResetCtl(Device& dev) : SfrModel(dev, kRegs) {}

void ResetCtl::reset() {
    uint32_t rcon = val_[RCON];
    SfrModel::reset();
    val_[RCON] = rcon;
    stage_ = 0;
}

void ResetCtl::note_cause(ResetCause c) {
    switch (c) {
        case ResetCause::PowerOn: val_[RCON] = RCON_POR | RCON_BOR; break;  // after power-up
        case ResetCause::PowerCut: val_[RCON] = RCON_POR | RCON_BOR; break;
        case ResetCause::Watchdog: val_[RCON] |= RCON_WDTO; break;
        case ResetCause::Software: val_[RCON] |= RCON_SWR; break;
    }
}

uint32_t ResetCtl::read(size_t i) {
    if (i == RSWRST && (val_[RSWRST] & SWRST)) {
        dev_.reset(ResetCause::Software);  // the read starts the reset
        return 1;
    }
    if (i == SYSKEY) return 0;
    return val_[i];
}

void ResetCtl::write(size_t i, uint32_t v) {
    if (i == SYSKEY) {
        if (v == UNLOCK_KEY1)
            stage_ = 1;
        else if (v == UNLOCK_KEY2 && stage_ == 1)
            stage_ = 2;
        else
            stage_ = 0;
        return;
    }
    if (i == RSWRST) {
        if (!unlocked()) {
            if (v & SWRST) {
                misuse_++;
                dev_.note_misuse("reset", "software reset requested without the unlock sequence");
            }
            return;
        }
        store(i, v);
        return;
    }
    store(i, v);
}

}  // namespace sim
