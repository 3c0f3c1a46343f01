// Timer1 (type A) and Timer4 (type B). Nothing ticks: the count is computed from the clock, the
// prescaler and the period PR + 1, and the interrupt flag in IFS0 rises at each rollover.
#pragma once
#include "board/bits.h"
#include "core/sfr.h"
#include "device.h"

namespace sim {

class Timer : public SfrModel {
public:
    enum Kind { TypeA, TypeB };
    enum Reg { CON = 0, TMR, PR };
    Timer(Device& dev, Kind kind, std::span<const RegSpec> regs, uint32_t ifs0_bit);
    static std::unique_ptr<Timer> timer1(Device& dev);
    static std::unique_ptr<Timer> timer4(Device& dev);

    void reset() override;
    void sync() override;
    uint32_t read(size_t i) override;
    void write(size_t i, uint32_t v) override;

    bool on() const { return value(CON) & TMR_ON; }
    unsigned prescale() const;
    // Cycle of the next rollover, kNever while the timer is off.
    Cycle next_rollover() const { return next_roll_; }
    // Cycle at which the count next moves (kNever while the timer is off).
    Cycle next_tick() const;
    // The timer's flag bit in IFS0.
    uint32_t flag() const { return flag_; }
    uint64_t rollovers() const { return rollovers_; }
    // The count moves at every tick; a rollover raises the flag in IFS0, which stays set until
    // the CPU clears it.
    Cycle next_change(uint32_t addr) const override;
    bool changes_by_itself() const override { return true; }

private:
    uint32_t count_at(Cycle t) const;
    void rebase(uint32_t count);

    Kind kind_;
    uint32_t flag_;
    Cycle base_time_ = 0;
    uint32_t base_count_ = 0;
    Cycle next_roll_ = kNever;
    uint64_t rollovers_ = 0;
};

}  // namespace sim
