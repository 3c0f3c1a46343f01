#include "timer.h"

#include "intc.h"

namespace sim {
namespace {
const RegSpec kT1[] = {
    {"T1CON", 0x1F800600, 0, 0xB0B6, true},
    {"TMR1", 0x1F800610, 0, 0xFFFF, true},
    {"PR1", 0x1F800620, 0xFFFF, 0xFFFF, true},
};
const RegSpec kT4[] = {
    {"T4CON", 0x1F800C00, 0, 0xA0FA, true},
    {"TMR4", 0x1F800C10, 0, 0xFFFF, true},
    {"PR4", 0x1F800C20, 0xFFFF, 0xFFFF, true},
};
}  // namespace

Timer::Timer(Device& dev, Kind kind, std::span<const RegSpec> regs, uint32_t ifs0_bit)
    : SfrModel(dev, regs), kind_(kind), flag_(1u << ifs0_bit) {}

std::unique_ptr<Timer> Timer::timer1(Device& dev) { return std::make_unique<Timer>(dev, TypeA, kT1, 4); }
std::unique_ptr<Timer> Timer::timer4(Device& dev) { return std::make_unique<Timer>(dev, TypeB, kT4, 19); }

unsigned Timer::prescale() const {
    uint32_t con = value(CON);
    if (kind_ == TypeA) {
        static const unsigned a[] = {1, 8, 64, 256};
        return a[(con >> 4) & 3];
    }
    static const unsigned b[] = {1, 2, 4, 8, 16, 32, 64, 256};
    return b[(con >> 4) & 7];
}

void Timer::reset() {
    SfrModel::reset();
    base_time_ = dev_.now();
    base_count_ = 0;
    next_roll_ = kNever;
}

uint32_t Timer::count_at(Cycle t) const {
    if (!on()) return base_count_;
    uint64_t ticks = (t - base_time_) / prescale();
    uint32_t pr = value(PR);
    uint64_t c = base_count_;
    if (c > pr) {  // above the period: counts on to 0xFFFF and wraps to 0 without a match
        uint64_t to_wrap = 0x10000 - c;
        if (ticks < to_wrap) return uint32_t(c + ticks);
        ticks -= to_wrap;
        c = 0;
    }
    return uint32_t((c + ticks) % (uint64_t(pr) + 1));
}

Cycle Timer::next_tick() const {
    if (!on()) return kNever;
    Cycle now = dev_.now(), p = prescale();
    return now + p - (now - base_time_) % p;
}

Cycle Timer::next_change(uint32_t addr) const {
    if (index_of(addr) != SIZE_MAX) return next_tick();
    const Intc& intc = dev_.intc();
    if (intc.index_of(addr) != SIZE_MAX && !(intc.value(Intc::IFS0) & flag_)) return next_rollover();
    return kNever;
}

void Timer::rebase(uint32_t count) {
    base_time_ = dev_.now();
    base_count_ = count & 0xFFFF;
    if (!on()) {
        next_roll_ = kNever;
        return;
    }
    uint32_t pr = value(PR);
    uint64_t ticks_to_roll = base_count_ <= pr ? uint64_t(pr) - base_count_ + 1
                                               : (0x10000 - base_count_) + uint64_t(pr) + 1;
    next_roll_ = base_time_ + ticks_to_roll * prescale();
}

void Timer::sync() {
    Cycle now = dev_.now();
    if (next_roll_ > now) return;
    uint64_t period = (uint64_t(value(PR)) + 1) * prescale();
    uint64_t n = (now - next_roll_) / period + 1;
    rollovers_ += n;
    next_roll_ += n * period;
    dev_.intc().raise(0, flag_);
}

uint32_t Timer::read(size_t i) {
    if (i == TMR) return count_at(dev_.now());
    return val_[i];
}

void Timer::write(size_t i, uint32_t v) {
    uint32_t count = count_at(dev_.now());
    store(i, v);
    if (i == TMR) count = value(TMR);
    rebase(count);
}

}  // namespace sim
