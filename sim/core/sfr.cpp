#include "sfr.h"

#include "device.h"

namespace sim {

SfrModel::SfrModel(Device& dev, std::span<const RegSpec> regs) : dev_(dev), regs_(regs), val_(regs.size()) {
    for (size_t i = 0; i < regs_.size(); i++) val_[i] = regs_[i].reset;
}

void SfrModel::reset() {
    for (size_t i = 0; i < regs_.size(); i++) val_[i] = regs_[i].reset;
}

// The bus's own table of the SFR page answers (every model is attached to its device's bus).
size_t SfrModel::index_of(uint32_t addr) const { return dev_.bus().index_in(*this, addr); }

uint32_t SfrModel::peek(uint32_t addr) const {
    size_t i = index_of(addr);
    return i == SIZE_MAX ? 0 : val_[i];
}

}  // namespace sim
