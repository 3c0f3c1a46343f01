// Base of the on-chip peripheral models: registers declared as a table.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "core/pin.h"
#include "core/scheduler.h"

namespace sim {

class Device;

// One register: name, physical address, value at reset, bits software can write, and whether
// the chip has CLR/SET/INV companions at +4/+8/+0xC (the bus handles those for every model).
// Where the CLR/SET/INV companions of a register lie, from its address.
inline constexpr uint32_t kClrOffset = 4, kSetOffset = 8, kInvOffset = 12;

struct RegSpec {
    const char* name;
    uint32_t addr;
    uint32_t reset;
    uint32_t writable;
    bool csi;
};

class SfrModel {
public:
    SfrModel(Device& dev, std::span<const RegSpec> regs);
    virtual ~SfrModel() = default;
    SfrModel(const SfrModel&) = delete;
    SfrModel& operator=(const SfrModel&) = delete;

    std::span<const RegSpec> regs() const { return regs_; }
    // Device reset: every register back to its reset value.
    virtual void reset();
    // Brings state that is computed from the clock up to the current time. Called by the bus
    // before every access to one of the model's registers.
    virtual void sync() {}
    // Before a write by the CPU to register `i` (whose value the bus folds a CLR/SET/INV into).
    // Default: sync().
    virtual void sync_for_write(size_t i) {
        (void)i;
        sync();
    }
    // Whether the bus must call sync() before a read of register `i` (`write` false) or
    // sync_for_write(i) before a write to it. Default: always; a model whose registers are not
    // computed from the clock says no and spares the hot path the calls.
    virtual bool syncs_before(size_t i, bool write) const {
        (void)i;
        (void)write;
        return true;
    }
    // A read by the CPU. Default: the stored value.
    virtual uint32_t read(size_t i) { return val_[i]; }
    // A write by the CPU; `v` already has any CLR/SET/INV operation folded in. Default: the
    // writable bits take the new value.
    virtual void write(size_t i, uint32_t v) { store(i, v); }

    // --- for the idle fast-forward (accel/fastforward.h) ---
    // Whether anything the CPU reads from this model may change by itself (at times the model
    // computes): only such models are asked next_change() and timed().
    virtual bool changes_by_itself() const { return false; }
    // The first cycle at which what the CPU reads at `addr` (a register of this model, or one
    // that this model changes, as a timer raises its flag in IFS0) may change by itself, with
    // nothing scheduled and the CPU doing nothing; kNever: not before the CPU acts.
    virtual Cycle next_change(uint32_t addr) const {
        (void)addr;
        return kNever;
    }
    // Whether the register at `addr` changes only at times this model has timed (and by the
    // CPU's own accesses): a poll of it is jumped at its first repeat.
    virtual bool timed(uint32_t addr) const {
        (void)addr;
        return false;
    }

    // --- pins ---
    // Whether the model drives pins of its own (only such models are asked drive_pins()), and
    // the pins it drives while it is on, whatever TRIS says, with their levels.
    virtual bool drives_pins() const { return false; }
    virtual void drive_pins(PinLevels& out) const { (void)out; }

    uint32_t value(size_t i) const { return val_[i]; }
    // The value of the register at a physical address (no side effects); 0 if not ours.
    uint32_t peek(uint32_t addr) const;
    size_t index_of(uint32_t addr) const;

protected:
    void store(size_t i, uint32_t v) { val_[i] = (val_[i] & ~regs_[i].writable) | (v & regs_[i].writable); }
    Device& dev_;
    std::span<const RegSpec> regs_;
    std::vector<uint32_t> val_;
};

}  // namespace sim
