#include "bus.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace sim {

Bus::Bus()
    : ram(kRamSize, 0),
      flash(kFlashSize, 0xFF),
      boot(kBootSize, 0xFF),
      sfr_slot_(static_cast<uint32_t*>(std::calloc(kSfrSize / 4, sizeof(uint32_t)))) {
    if (!sfr_slot_) throw std::bad_alloc();
}

void Bus::attach(SfrModel& m) {
    auto regs = m.regs();
    for (uint32_t i = 0; i < regs.size(); i++) {
        uint32_t base = phys(regs[i].addr);
        if (base < kSfrBase || base >= kSfrBase + kSfrSize || (base & 3))
            throw std::logic_error(std::string("register outside the SFR page: ") + regs[i].name);
        for (uint32_t op = 0; op < (regs[i].csi ? 4u : 1u); op++) {
            uint32_t w = (base + 4 * op - kSfrBase) / 4;
            if (sfr_slot_[w]) throw std::logic_error(std::string("register declared twice: ") + regs[i].name);
            slots_.push_back({&m, i, op, m.syncs_before(i, false), m.syncs_before(i, true)});
            sfr_slot_[w] = uint32_t(slots_.size());
        }
    }
}

const Bus::Slot* Bus::decode(uint32_t addr) const {
    uint32_t p = phys(addr);
    if (p < kSfrBase || p >= kSfrBase + kSfrSize) return nullptr;
    uint32_t s = sfr_slot_[(p - kSfrBase) / 4];
    return s ? &slots_[s - 1] : nullptr;
}

uint8_t* Bus::memory(uint32_t addr, unsigned size, bool& writable) {
    uint32_t p = phys(addr);
    writable = false;
    if (p + size <= kRamBase + kRamSize) {
        writable = true;
        return ram.data() + (p - kRamBase);
    }
    if (p >= kFlashBase && p + size <= kFlashBase + kFlashSize) return flash.data() + (p - kFlashBase);
    if (p >= kBootBase && p + size <= kBootBase + kBootSize) return boot.data() + (p - kBootBase);
    return nullptr;
}

[[gnu::noinline]] uint32_t Bus::read_memory(uint32_t addr, unsigned size) {
    bool writable;
    uint8_t* m = memory(addr, size, writable);
    if (!m) {
        unmodelled_[phys(addr)].reads++;
        return 0;
    }
    uint32_t v = 0;
    std::memcpy(&v, m, size);
    return v;
}

[[gnu::noinline]] void Bus::write_memory(uint32_t addr, uint32_t value, unsigned size) {
    bool writable;
    uint8_t* m = memory(addr, size, writable);
    if (!m)
        unmodelled_[phys(addr)].writes++;
    else if (writable)
        std::memcpy(m, &value, size);
    else
        flash_writes_++;  // flash changes only through the flash controller
}

uint32_t Bus::peek(uint32_t addr) const {
    const Slot* s = decode(addr);
    return s ? s->model->value(s->index) : 0;
}

std::string Bus::name_of(uint32_t addr) const {
    const Slot* s = decode(addr);
    if (!s) return {};
    static const char* const suffix[] = {"", "CLR", "SET", "INV"};
    return std::string(s->model->regs()[s->index].name) + suffix[s->op];
}

uint64_t Bus::unmodelled_total() const {
    uint64_t n = 0;
    for (auto& [a, u] : unmodelled_) n += u.reads + u.writes;
    return n;
}

}  // namespace sim
