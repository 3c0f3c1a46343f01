#include "sfr.h"

#include <algorithm>

namespace sim {

SfrModel::SfrModel(Device& dev, std::span<const RegSpec> regs) : dev_(dev), regs_(regs), val_(regs.size()) {
    for (size_t i = 0; i < regs_.size(); i++) val_[i] = regs_[i].reset;
    if (regs_.empty()) return;
    uint32_t last = regs_[0].addr;
    first_addr_ = regs_[0].addr;
    for (const RegSpec& r : regs_) {
        first_addr_ = std::min(first_addr_, r.addr);
        last = std::max(last, r.addr);
    }
    slot_of_.assign((last - first_addr_) / 4 + 1, 0);
    for (size_t i = regs_.size(); i-- > 0;) slot_of_[(regs_[i].addr - first_addr_) / 4] = uint16_t(i + 1);
}

void SfrModel::reset() {
    for (size_t i = 0; i < regs_.size(); i++) val_[i] = regs_[i].reset;
}

size_t SfrModel::index_of(uint32_t addr) const {
    uint32_t w = (addr - first_addr_) / 4;
    if ((addr & 3) || w >= slot_of_.size() || !slot_of_[w]) return SIZE_MAX;
    return slot_of_[w] - 1u;
}

uint32_t SfrModel::peek(uint32_t addr) const {
    size_t i = index_of(addr);
    return i == SIZE_MAX ? 0 : val_[i];
}

}  // namespace sim
