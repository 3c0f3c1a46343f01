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

Device::Device(DeviceConfig cfg) : cfg_(cfg) {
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
    for (SfrModel* m : std::initializer_list<SfrModel*>{ports_.get(), pps_.get(), t1_.get(), t4_.get(), intc_.get(),
                                                        wdt_.get(), rst_.get(), spi1_.get(), spi2_.get(),
                                                        uart2_.get(), pmp_.get(), osc_.get(), nvm_.get()})
        bus_.attach(*m);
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
}

void Device::attend() {
    held_.until = 0;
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
    poll_ = Poll{};
    held_ = Held{};
    for (SfrModel* m : std::initializer_list<SfrModel*>{ports_.get(), pps_.get(), t1_.get(), t4_.get(), intc_.get(),
                                                        wdt_.get(), rst_.get(), spi1_.get(), spi2_.get(),
                                                        uart2_.get(), pmp_.get(), osc_.get(), nvm_.get()})
        m->reset();
    rst_->note_cause(cause);
    uint32_t devcfg1;
    std::memcpy(&devcfg1, bus_.boot.data() + 0xBF8, 4);
    wdt_->configure(devcfg1);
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

namespace {
constexpr uint32_t kPollRepeats = 32;  // identical iterations seen before a jump (without a probe)
constexpr uint32_t kProbeAt = 1;       // where the state probe notes the state, to compare one later
constexpr Cycle kProbeWorth = 200;     // iterations a jump must skip to be worth the probe
// A poll of an SPI module's status or of the flash controller's NVMCON waits for a transfer or
// a flash operation under way, whose end the model has timed: such a register changes only at
// those times or by the CPU's own accesses. Its wait is jumped as soon as two reads in a row
// with nothing between them show the loop's period.
constexpr uint32_t kTimedPollRepeats = 1;
constexpr bool timed_status(uint32_t addr) {
    return addr == 0x1F805810 || addr == 0x1F805A10 || addr == 0x1F80F400;  // SPI1STAT, SPI2STAT, NVMCON
}
}  // namespace

[[gnu::flatten]] void Device::note_poll_repeat(uint32_t addr) {
    Poll& p = poll_;
    Cycle period = now_ - p.last;
    if (period == p.period && p.kicks == p.kicks_per) {
        p.repeats++;
    } else {
        p.period = period;
        p.kicks_per = p.kicks;
        p.repeats = 1;
        p.fixed = p.pure = false;
    }
    p.last = now_;
    p.kicks = 0;
    p.clean = true;
    if (p.period == 0) return;
    if (probe_ && !p.fixed && probe_->pure_poll(p.period, p.kicks_per)) p.fixed = p.pure = true;
    if (probe_ && !p.fixed) {
        // With a probe, only a loop seen to leave the CPU and RAM as they were is jumped (a loop
        // that counts its iterations in a register or in RAM ends by itself). Comparing the
        // whole state costs as much as a few hundred iterations: only where a jump would skip
        // many more.
        if (p.repeats < kProbeAt || p.repeats > kProbeAt + 1) return;
        Cycle h = horizon(addr);
        if (h == kNever || h <= now_ || (h - now_) / p.period < kProbeWorth) return;
        if (p.repeats == kProbeAt) {
            probe_->note_state();
            return;
        }
        p.fixed = probe_->same_state();
        if (!p.fixed) return;
    } else if (!probe_ && p.repeats < (timed_status(addr) ? kTimedPollRepeats : kPollRepeats)) {
        return;
    }
    // Jump whole iterations: this read moves to the last iteration whose read still comes
    // before anything can change, so the next read is the first that may see a change.
    Cycle h = horizon(addr);
    if (h == kNever || h <= now_) return;
    Cycle n = (h - now_ - 1) / p.period;
    if (n < 1) return;
    Cycle jump = n * p.period;
    now_ += jump;
    p.last = now_;
    ff_cycles_ += jump;
    ff_jumps_++;
    if (p.kicks_per) wdt_->shift_last_clear(jump, n * p.kicks_per);
}

// The first moment at which what the CPU reads at `addr` may change without the CPU doing
// anything. Anything scheduled, the watchdog and the pause count for every register. A running
// timer changes only its own registers (its count at every tick) and, at a rollover, its flag in
// IFS0, which stays set until the CPU clears it: a rollover counts for a poll of the interrupt
// flags only while that flag is still clear. An SPI transfer under way changes only that
// module's registers. These times count only for a poll of those pages.
Cycle Device::horizon(uint32_t addr) const {
    // A held register changes at the end of its hold at the earliest (attention_ is the
    // earliest of the events, the watchdog and the pause).
    if (addr == held_.addr && now_ < held_.until && horizons_.empty()) return std::min(attention_, held_.until);
    Cycle h = std::min({sched_.next_time(), pause_at_, wdt_deadline_});
    bool intc = addr >= 0x1F881000 && addr < 0x1F882000;
    bool timers = addr >= 0x1F800600 && addr < 0x1F800E00;
    bool spi = addr >= 0x1F805800 && addr < 0x1F805C00;
    if (intc) {
        uint32_t ifs0 = intc_->value(Intc::IFS0);
        for (const Timer* t : {t1_.get(), t4_.get()})
            if (!(ifs0 & t->flag())) h = std::min(h, t->next_rollover());
    }
    if (timers) h = std::min({h, t1_->next_tick(), t4_->next_tick()});
    if (spi) h = std::min({h, spi1_->next_change(), spi2_->next_change()});
    for (auto& fn : horizons_) h = std::min(h, fn());
    return h;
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
    held_.until = 0;
    uint32_t bit = 1u << p.bit;
    if (level) {
        ext_mask_[p.port] |= bit;
        ext_level_[p.port] = *level ? (ext_level_[p.port] | bit) : (ext_level_[p.port] & ~bit);
    } else {
        ext_mask_[p.port] &= ~bit;
    }
    refresh_pins();
}

// The pins a peripheral drives while it is on, whatever TRIS says: the SPI data outputs rest
// low and the clocks at their idle level between words, PMA10 follows the address, U2TX idles
// high. `mask` gets the pins, `level` their levels.
void Device::peripheral_drive(Port port, uint32_t& mask, uint32_t& level) const {
    mask = level = 0;
    auto put = [&](unsigned bit, bool lv) {
        mask |= 1u << bit;
        if (lv) level |= 1u << bit;
    };
    auto sdo = [&](unsigned bit, uint32_t code) {
        if ((code == 3 && spi1_->on()) || (code == 4 && spi2_->on())) put(bit, false);  // SDO1, SDO2
    };
    if (port == PA) {
        sdo(8, pps_->code(Pps::RPA8R));
        sdo(1, pps_->code(Pps::RPA1R));
        if (pmp_->drives_pma10()) put(10, pmp_->pma10());
    } else if (port == PB) {
        if (pps_->code(Pps::RPB0R) == 2 && (uart2_->value(Uart::MODE) & 0x8000)) put(0, true);
        if (spi1_->on()) put(14, spi1_->value(Spi::CON) & 0x40);  // SCK1 idle level
        if (spi2_->on()) put(15, spi2_->value(Spi::CON) & 0x40);  // SCK2
    }
}

void Device::refresh_pins() {
    for (int pi = 0; pi < 3; pi++) refresh_port(Port(pi));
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
    uint32_t pmask = 0, plevel = 0;
    if (port != PC) peripheral_drive(port, pmask, plevel);  // no peripheral output is mapped to port C
    levels = ((levels & ~pmask) | (plevel & pmask)) & Ports::present(port);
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
