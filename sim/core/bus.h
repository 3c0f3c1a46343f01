// The address-decoded bus over physical addresses: RAM, program flash, boot flash and the SFR
// page. CLR/SET/INV companions are handled here once, for every register. An access to an
// address nobody models is counted and reported; it reads 0 and a write to it is dropped.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board/memory_map.h"
#include "sfr.h"

namespace sim {

// The chip's memory map (board/memory_map.h), under the names the models use.
inline constexpr uint32_t kRamBase = memory_map::RAM_BASE, kRamSize = memory_map::RAM_SIZE;
inline constexpr uint32_t kFlashBase = memory_map::FLASH_BASE, kFlashSize = memory_map::FLASH_SIZE;
inline constexpr uint32_t kBootBase = memory_map::BOOT_BASE, kBootSize = memory_map::BOOT_SIZE;
inline constexpr uint32_t kSfrBase = memory_map::SFR_BASE, kSfrSize = memory_map::SFR_SIZE;
inline constexpr uint32_t kKseg0 = memory_map::KSEG0, kKseg1 = memory_map::KSEG1;

constexpr uint32_t phys(uint32_t virt) { return virt & memory_map::PHYSICAL_MASK; }

struct UnmodelledAccess {
    uint64_t reads = 0;
    uint64_t writes = 0;
};

class Bus {
public:
    Bus();
    void attach(SfrModel& m);

    // CPU accesses, `size` 1, 2 or 4 bytes, naturally aligned.
    uint32_t read(uint32_t addr, unsigned size);
    void write(uint32_t addr, uint32_t value, unsigned size);
    // A register's stored value, without side effects (for tests and reports).
    uint32_t peek(uint32_t addr) const;
    // Which register an SFR address belongs to ("LATASET" for the SET companion of LATA).
    std::string name_of(uint32_t addr) const;
    // The index in `m` of its register at `addr`; SIZE_MAX for none or a CLR/SET/INV companion.
    size_t index_in(const SfrModel& m, uint32_t addr) const;

    std::vector<uint8_t> ram, flash, boot;

    const std::map<uint32_t, UnmodelledAccess>& unmodelled() const { return unmodelled_; }
    uint64_t unmodelled_total() const;
    uint64_t flash_write_attempts() const { return flash_writes_; }

private:
    struct Slot {
        SfrModel* model;
        uint32_t index;
        uint32_t op;  // 0 plain, 1 CLR, 2 SET, 3 INV
        bool sync_read, sync_write;  // the model's syncs_before()
    };
    const Slot* decode(uint32_t addr) const;
    uint8_t* memory(uint32_t addr, unsigned size, bool& writable);
    // Memory, or an address nobody models (counted).
    uint32_t read_memory(uint32_t addr, unsigned size);
    void write_memory(uint32_t addr, uint32_t value, unsigned size);
    // Per word of the SFR page: index + 1 into slots_, 0 = none. Of its megabyte only the few
    // pages that hold registers are ever written: it comes zeroed from the system (calloc), so
    // that the others cost no memory and no time.
    struct Free {
        void operator()(uint32_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint32_t[], Free> sfr_slot_;
    std::vector<Slot> slots_;
    std::map<uint32_t, UnmodelledAccess> unmodelled_;
    uint64_t flash_writes_ = 0;
};

// Fast-forward asks at every jump whose register an address is.
inline size_t Bus::index_in(const SfrModel& m, uint32_t addr) const {
    uint32_t off = phys(addr) - kSfrBase;
    if (off >= kSfrSize || (addr & 3)) return SIZE_MAX;
    uint32_t n = sfr_slot_[off / 4];
    if (!n) return SIZE_MAX;
    const Slot& s = slots_[n - 1];
    return s.model == &m && s.op == 0 ? s.index : SIZE_MAX;
}

// The register path is inline: every access of the CPU takes it.
inline uint32_t Bus::read(uint32_t addr, unsigned size) {
    uint32_t off = phys(addr) - kSfrBase;
    if (off >= kSfrSize) return read_memory(addr, size);
    uint32_t n = sfr_slot_[off / 4];
    if (!n) return read_memory(addr, size);  // counted there as not modelled
    const Slot& s = slots_[n - 1];
    if (s.op != 0) return 0;  // reading a companion register means nothing
    if (s.sync_read) s.model->sync();
    uint32_t v = s.model->read(s.index);
    if (size == 4) return v;
    return (v >> ((addr & 3) * 8)) & ((1u << (size * 8)) - 1);
}

inline void Bus::write(uint32_t addr, uint32_t value, unsigned size) {
    uint32_t off = phys(addr) - kSfrBase;
    if (off >= kSfrSize) return write_memory(addr, value, size);
    uint32_t n = sfr_slot_[off / 4];
    if (!n) return write_memory(addr, value, size);  // counted there as not modelled
    const Slot& s = slots_[n - 1];
    if (s.sync_write) s.model->sync_for_write(s.index);
    if (s.op == 0 && size == 4) return s.model->write(s.index, value);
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

}  // namespace sim
