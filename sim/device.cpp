#include "device.h"

#include <algorithm>
#include <cstring>

#include "pic32/intc.h"
#include "pic32/nvm.h"
#include "pic32/osc.h"
#include "pic32/pmp.h"
#include "pic32/ports.h"
#include "pic32/pps.h"
#include "pic32/resetctl.h"
#include "pic32/spi.h"
#include "pic32/timer.h"
#include "pic32/uart.h"
#include "pic32/wdt.h"

namespace sim {

std::string pin_name(Pin p) { return std::string("R") + char('A' + p.port) + std::to_string(p.bit); }

const char* reset_cause_name(ResetCause c) {
    switch (c) {
        case ResetCause::PowerOn: return "power-on";
        case ResetCause::Software: return "software";
        case ResetCause::Watchdog: return "watchdog";
        case ResetCause::PowerCut: return "power-cut";
    }
    return "?";
}

Device::Device(DeviceConfig cfg) : cfg_(cfg), accel_(*this, cfg.fast_forward) {
    ports_ = std::make_unique<Ports>(*this);
    pps_ = std::make_unique<Pps>(*this);
    t1_ = Timer::timer1(*this);
    t4_ = Timer::timer4(*this);
    intc_ = std::make_unique<Intc>(*this);
    wdt_ = std::make_unique<Wdt>(*this);
    rst_ = std::make_unique<ResetCtl>(*this);
    spi1_ = Spi::spi1(*this);
    spi2_ = Spi::spi2(*this);
    uart2_ = std::make_unique<Uart>(*this);
    pmp_ = std::make_unique<Pmp>(*this);
    osc_ = std::make_unique<Osc>(*this);
    nvm_ = std::make_unique<Nvm>(*this);
    models_ = {ports_.get(), pps_.get(), t1_.get(), t4_.get(), intc_.get(), wdt_.get(), rst_.get(),
               spi1_.get(), spi2_.get(), uart2_.get(), pmp_.get(), osc_.get(), nvm_.get()};
    for (SfrModel* m : models_) {
        bus_.attach(*m);
        if (m->drives_pins()) pin_drivers_.push_back(m);
    }
    accel_.watch({models_.begin(), models_.end()}, *wdt_);
    reset(ResetCause::PowerOn);
    reset_pending_.reset();  // the CPU starts at the reset vector anyway
    update_stop();
}

Device::~Device() = default;

Scheduler::Id Device::schedule(Cycle at, EventClass cls, std::function<void()> fn) {
    auto id = sched_.at(std::max(at, now_), cls, std::move(fn));
    recompute_attention();
    return id;
}

void Device::cancel(Scheduler::Id id) {
    sched_.cancel(id);
    recompute_attention();
}

void Device::set_pause_at(Cycle t) {
    pause_at_ = t;
    update_stop();
    recompute_attention();
}

void Device::recompute_attention() {
    attention_ = std::min({sched_.next_time(), wdt_deadline_, pause_at_});
    due_at_ = std::min(attention_, stop_at_);
}

void Device::attend() {
    accel_.drop_hold();
    // Whatever runs now (a script step, a screenshot) sees every word that has shifted.
    spi1_->settle();
    spi2_->settle();
    sched_.run_due(now_);
    if (powered_ && now_ >= wdt_deadline_) reset(ResetCause::Watchdog);
    recompute_attention();
}

std::optional<ResetCause> Device::take_reset() {
    auto r = reset_pending_;
    reset_pending_.reset();
    update_stop();
    return r;
}

void Device::reset(ResetCause cause) {
    reset_count_[size_t(cause)]++;
    accel_.reset();
    for (SfrModel* m : models_) m->reset();
    rst_->note_cause(cause);
    auto word = [this](uint32_t addr) {
        uint32_t w;
        std::memcpy(&w, bus_.boot.data() + (addr - kBootBase), 4);
        return w;
    };
    uint32_t devcfg1 = word(memory_map::DEVCFG1);
    wdt_->configure(devcfg1);
    osc_->configure(devcfg1, word(memory_map::DEVCFG2), word(memory_map::DEVCFG3));
    reset_pending_ = cause;
    update_stop();
    refresh_pins();
    for (auto& fn : reset_listeners_) fn(cause);
    recompute_attention();
}

void Device::power_cut() {
    if (!powered_) return;
    powered_ = false;
    std::fill(bus_.ram.begin(), bus_.ram.end(), 0);
    reset(ResetCause::PowerCut);
    wdt_deadline_ = kNever;
    for (auto& fn : power_listeners_) fn(false);
    recompute_attention();
}

void Device::power_on() {
    if (powered_) return;
    powered_ = true;
    for (auto& fn : power_listeners_) fn(true);
    reset(ResetCause::PowerOn);
}

void Device::set_ram_alias(uint32_t phys_addr, const uint8_t* host, uint32_t len) {
    for (auto& al : ram_aliases_)
        if (al.phys == phys_addr) {
            al = {phys_addr, host, len};
            return;
        }
    ram_aliases_.push_back({phys_addr, host, len});
}

void Device::read_ram(uint32_t p, void* out, size_t n) const {
    uint8_t* o = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < n;) {
        uint32_t a = phys(p + uint32_t(i));
        // The run of bytes from `a` that come from one place: an alias, RAM or nothing.
        const uint8_t* src = nullptr;
        size_t run = 1;
        for (auto& al : ram_aliases_)
            if (a >= al.phys && a < al.phys + al.len) {
                src = al.host + (a - al.phys);
                run = al.phys + al.len - a;
                break;
            }
        if (!src && a < kRamSize) {
            src = bus_.ram.data() + a;
            run = kRamSize - a;
        }
        for (auto& al : ram_aliases_)  // up to the next alias, where the first match may change
            if (al.phys > a) run = std::min<size_t>(run, al.phys - a);
        // (p + i) wraps at the physical address space's end like phys() does: stay within it.
        run = std::min<size_t>({run, n - i, size_t(0x20000000u - a)});
        if (src)
            std::memcpy(o + i, src, run);
        else
            std::memset(o + i, 0, run);
        i += run;
    }
}

void Device::sync_timers() {
    t1_->sync();
    t4_->sync();
}

void Device::note_call(uint32_t addr) {
    if (!app_started_) app_started_ = now_;
    app_entry_ = addr;
    app_starts_++;
    for (auto& fn : app_start_listeners_) fn(addr);
}

void Device::drive(Pin p, std::optional<bool> level) {
    accel_.drop_hold();
    uint32_t bit = 1u << p.bit;
    if (level) {
        ext_mask_[p.port] |= bit;
        ext_level_[p.port] = *level ? (ext_level_[p.port] | bit) : (ext_level_[p.port] & ~bit);
    } else {
        ext_mask_[p.port] &= ~bit;
    }
    refresh_pins();
}

void Device::refresh_pins() {
    driven_ = PinLevels{};
    for (const SfrModel* m : pin_drivers_) m->drive_pins(driven_);
    for (int pi = 0; pi < 3; pi++) refresh_port(Port(pi));
}

void Device::pins_changing(Port port, uint32_t changed) {
    spi1_->pins_changing(port, changed);
    spi2_->pins_changing(port, changed);
}

void Device::refresh_port(Port port) {
    int pi = port;
    uint32_t tris = ports_->reg(port, Ports::TRIS), lat = ports_->reg(port, Ports::LAT);
    uint32_t odc = ports_->reg(port, Ports::ODC), pu = ports_->reg(port, Ports::CNPU);
    uint32_t pd = ports_->reg(port, Ports::CNPD);
    // An output drives its latch (an open-drain one only low); a pin nobody drives follows
    // the board, else its pull-up, else its pull-down; a released open-drain line rests high.
    uint32_t out = ~tris & ~(odc & lat);
    uint32_t ext = ~out & ext_mask_[pi];
    uint32_t floating = ~out & ~ext_mask_[pi];
    uint32_t levels = (out & lat) | (ext & ext_level_[pi]) | (floating & pu) | (floating & ~pu & ~pd & odc & ~tris);
    // The pins a peripheral drives while it is on, whatever TRIS says (each model declares its own).
    uint32_t pmask = driven_.mask[pi], plevel = driven_.level[pi];
    levels = ((levels & ~pmask) | (plevel & pmask)) & Ports::present(port);
    // A push-pull output that no peripheral overrides shows its latch; the latch plays no part
    // in the level of an input, of a pin a peripheral drives or of a pin the package lacks.
    latch_shown_[pi] = ~tris & ~odc & ~pmask & Ports::present(port);
    latch_unseen_[pi] = tris | pmask | ~Ports::present(port);
    set_levels(port, levels);
}

void Device::latch_changed(Port port, uint32_t changed) {
    int pi = port;
    if (changed & ~(latch_shown_[pi] | latch_unseen_[pi])) return refresh_port(port);  // an open-drain output
    uint32_t shown = changed & latch_shown_[pi];
    if (shown) set_levels(port, level_[pi] ^ shown);
}

void Device::set_levels(Port port, uint32_t levels) {
    int pi = port;
    if (levels == level_[pi]) return;
    if (spi1_->owes_words() || spi2_->owes_words()) pins_changing(port, levels ^ level_[pi]);
    uint32_t changed = (levels ^ level_[pi]) & (traced_[pi] | listened_[pi]);
    level_[pi] = levels;
    while (changed) {
        unsigned b = unsigned(__builtin_ctz(changed));
        changed &= changed - 1;
        Pin p{port, uint8_t(b)};
        bool lv = levels & (1u << b);
        if (traced_[pi] & (1u << b)) trace_.push_back({now_, p, lv});
        for (auto& l : pin_listeners_)
            if (l.mask[pi] & (1u << b)) l.fn(p, lv);
    }
}

}  // namespace sim
