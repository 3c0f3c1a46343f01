#include "bus.h"

#include <cstring>
#include <stdexcept>

namespace sim {

Bus::Bus() : ram(kRamSize, 0), flash(kFlashSize, 0xFF), boot(kBootSize, 0xFF), sfr_slot_(kSfrSize / 4, 0) {}

void Bus::attach(SfrModel& m) {
    auto regs = m.regs();
    for (uint32_t i = 0; i < regs.size(); i++) {
        uint32_t base = phys(regs[i].addr);
        if (base < kSfrBase || base >= kSfrBase + kSfrSize || (base & 3))
            throw std::logic_error(std::string("register outside the SFR page: ") + regs[i].name);
        for (uint32_t op = 0; op < (regs[i].csi ? 4u : 1u); op++) {
            uint32_t w = (base + 4 * op - kSfrBase) / 4;
            if (sfr_slot_[w]) throw std::logic_error(std::string("register declared twice: ") + regs[i].name);
            slots_.push_back({&m, i, op});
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

uint32_t Bus::read(uint32_t addr, unsigned size) {
    uint32_t off = phys(addr) - kSfrBase;
    if (off >= kSfrSize) return read_memory(addr, size);
    uint32_t n = sfr_slot_[off / 4];
    if (!n) return read_memory(addr, size);  // counted there as not modelled
    const Slot& s = slots_[n - 1];
    if (s.op != 0) return 0;  // reading a companion register means nothing
    s.model->sync();
    uint32_t v = s.model->read(s.index);
    if (size == 4) return v;
    return (v >> ((addr & 3) * 8)) & ((1u << (size * 8)) - 1);
}

void Bus::write(uint32_t addr, uint32_t value, unsigned size) {
    uint32_t off = phys(addr) - kSfrBase;
    if (off >= kSfrSize) return write_memory(addr, value, size);
    uint32_t n = sfr_slot_[off / 4];
    if (!n) return write_memory(addr, value, size);  // counted there as not modelled
    const Slot& s = slots_[n - 1];
    s.model->sync_for_write(s.index);
    uint32_t old = s.model->value(s.index);
    uint32_t operand = value;
    if (size < 4) {
        unsigned shift = (addr & 3) * 8;
        uint32_t mask = ((1u << (size * 8)) - 1) << shift;
        operand = (value << shift) & mask;
        if (s.op == 0) operand |= old & ~mask;
    }
    uint32_t v = operand;
    switch (s.op) {
        case 1: v = old & ~operand; break;
        case 2: v = old | operand; break;
        case 3: v = old ^ operand; break;
        default: break;
    }
    s.model->write(s.index, v);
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
