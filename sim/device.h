// The chip of the hand-held: the clock, the bus and the on-chip peripheral models, reset and
// power. What the board connects (buttons, card slot, panel, card) lives in sim/parts and is put
// together with the chip in Handheld (handheld.h).
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accel/fastforward.h"
#include "accel/probe.h"
#include "core/bus.h"
#include "core/misuse.h"
#include "core/pin.h"
#include "core/scheduler.h"

namespace sim {

class Ports;
class Pps;
class Timer;
class Intc;
class Wdt;
class ResetCtl;
class Spi;
class Uart;
class Pmp;
class Osc;
class Nvm;


enum class ResetCause : uint8_t { PowerOn = 0, Software = 1, Watchdog = 2, PowerCut = 3 };
const char* reset_cause_name(ResetCause c);

// How a bus is clocked: the clock rate, the SPI mode (0-3: the clock's idle level times 2 plus
// its phase, so mode 0 idles low and samples on the rising edge) and whether the module drives
// the clock (master).
struct SpiClocking {
    uint32_t sck_hz = 0;  // 0: the module is off
    uint8_t mode = 0;
    bool master = false;
    bool operator==(const SpiClocking&) const = default;
};

// Something on the far side of an SPI bus: it is handed every word shifted out, with the width
// and whether its chip select was active at that moment, and returns the word shifted in. It is
// told how the bus is clocked when it is connected and at every change, before the next word.
class SpiTarget {
public:
    virtual ~SpiTarget() = default;
    virtual uint32_t exchange(uint32_t mosi, unsigned bits, bool selected) = 0;
    virtual void clocking(const SpiClocking& how) { (void)how; }
};

struct PinEvent {
    Cycle at;
    Pin pin;
    bool level;
};

struct DeviceConfig {
    // Cost of one access from the host-compiled firmware (native backend) to a register, to
    // flash and of one no-op, in cycles.
    Cycle native_sfr_cycles = 4;
    Cycle native_flash_cycles = 1;
    Cycle native_nop_cycles = 1;
    // Idle fast-forward: a loop that polls one register, gets the same value every time and
    // writes nothing but watchdog clears can only end when something scheduled happens (a timer
    // rolls over, a transfer or flash operation ends, an input arrives). After a few identical
    // iterations the device jumps over whole iterations to just before that moment. Every
    // observable behaviour stays cycle-exact; only the host's work shrinks.
    bool fast_forward = true;
};

class Device {
public:
    explicit Device(DeviceConfig cfg = {});
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const DeviceConfig& config() const { return cfg_; }

    // --- time ---
    Cycle now() const { return now_; }
    void advance(Cycle n) {
        now_ += n;
        if (now_ >= attention_) attend();
    }
    // advance() in two halves, for a caller whose usual path makes no call: time moves on, and
    // the answer says whether anything is due (an event, or the stop of cpu_must_stop()); if
    // so, attend_due() does what advance() would have done.
    bool advance_to_due(Cycle n) {
        now_ += n;
        return now_ >= due_at_;
    }
    void attend_due() {
        if (now_ >= attention_) attend();
    }
    Scheduler::Id schedule(Cycle at, EventClass cls, std::function<void()> fn);
    void cancel(Scheduler::Id id);
    Cycle next_event() const { return sched_.next_time(); }

    // --- the CPU's view ---
    uint32_t cpu_read(uint32_t addr, unsigned size) {
        uint32_t p = phys(addr), v;
        if (!accel_.read_held(p, size, now_, v)) v = bus_.read(addr, size);
        accel_.note_read(p, v, now_, reset_pending_.has_value());
        return v;
    }
    void cpu_write(uint32_t addr, uint32_t value, unsigned size) {
        accel_.note_write(phys(addr), value);
        if (log_writes_) write_log_.push_back({now_, phys(addr), value});
        ++write_seq_;
        bus_.write(addr, value, size);
    }
    // Records every CPU write to the SFR page (for tests of write order).
    struct Write {
        Cycle at;
        uint32_t addr;  // physical
        uint32_t value;
    };
    void log_writes(bool on) { log_writes_ = on; }
    const std::vector<Write>& write_log() const { return write_log_; }
    void clear_write_log() { write_log_.clear(); }
    // Number of CPU writes so far; during a write, the number of that write (the flash
    // controller checks with it that its unlock writes follow each other directly).
    uint64_t write_seq() const { return write_seq_; }
    Bus& bus() { return bus_; }
    // What the firmware did that the hardware would not do as meant (kept across resets: it is
    // the run's ledger).
    MisuseLog& misuse() { return misuse_; }
    const MisuseLog& misuse() const { return misuse_; }
    void note_misuse(const std::string& who, const std::string& what) { misuse_.note(who, what, now_); }
    // Where the sources on the hardware disagree: the reading a model took (not a misuse).
    MisuseLog& doubts() { return doubts_; }
    const MisuseLog& doubts() const { return doubts_; }
    void note_doubt(const std::string& who, const std::string& what) { doubts_.note(who, what, now_); }
    // Runs `fn` with the clock showing `t`, a moment already past: a model that works out late
    // what happened at `t` (a word that shifted then) lets the parts it tells see that time.
    template <class F>
    void as_of(Cycle t, F&& fn) {
        struct Restore {
            Cycle& now;
            Cycle real;
            ~Restore() { now = real; }
        } restore{now_, now_};
        now_ = std::min(t, now_);
        fn();
    }
    // RAM as a bus master (the flash controller) reads it. On the native backend the firmware's
    // buffers live in host memory; a RAM alias makes one visible at a physical address.
    void read_ram(uint32_t phys_addr, void* out, size_t n) const;
    void set_ram_alias(uint32_t phys_addr, const uint8_t* host, uint32_t len);
    const Bus& bus() const { return bus_; }
    uint32_t peek(uint32_t addr) const { return bus_.peek(addr); }

    // A backend stops running the CPU when this is set: a reset happened, or the pause time
    // is reached.
    bool cpu_must_stop() const { return now_ >= stop_at_; }
    void set_pause_at(Cycle t);
    Cycle pause_at() const { return pause_at_; }
    // The reset that the CPU has yet to follow (it restarts at the reset vector).
    std::optional<ResetCause> pending_reset() const { return reset_pending_; }
    std::optional<ResetCause> take_reset();

    // --- reset and power ---
    void reset(ResetCause cause);  // a whole-chip reset; RAM keeps its content
    void power_cut();               // RAM, registers and the board's parts lose their state
    void power_on();
    bool powered() const { return powered_; }
    // While switched off nothing runs, but time passes and scheduled events happen: advances
    // to the next event (or to `t`, whichever comes first).
    void pass_time_switched_off(Cycle t) {
        Cycle next = std::min(t, std::max(next_event(), now_ + 1));
        advance(next - now_);
    }
    void add_power_listener(std::function<void(bool on)> fn) { power_listeners_.push_back(std::move(fn)); }
    void add_reset_listener(std::function<void(ResetCause)> fn) { reset_listeners_.push_back(std::move(fn)); }
    uint64_t resets(ResetCause c) const { return reset_count_[size_t(c)]; }

    // --- pins ---
    bool pin(Pin p) const { return (level_[p.port] >> p.bit) & 1; }
    uint32_t port_levels(Port port) const { return level_[port]; }
    // What the board drives onto a pin (used while the pin is an input); nullopt: nothing.
    void drive(Pin p, std::optional<bool> level);
    // Every pin again, with what the peripherals drive asked of them anew: a model calls it
    // whenever a change of its own alters the pins it drives.
    void refresh_pins();
    // One port's pins again after a change of its registers (what the peripherals drive is as
    // they last said).
    void refresh_port(Port port);
    // The same after a change of the latch bits `changed` of `port` alone: the pins that show
    // their latch follow it without a look at the other registers.
    void latch_changed(Port port, uint32_t changed);
    void add_pin_listener(std::function<void(Pin, bool level)> fn) {
        pin_listeners_.push_back({{~0u, ~0u, ~0u}, std::move(fn)});
        for (auto& m : listened_) m = ~0u;
    }
    // A listener to the changes of one pin only.
    void add_pin_listener(Pin only, std::function<void(Pin, bool level)> fn) {
        std::array<uint32_t, 3> mask{};
        mask[only.port] = 1u << only.bit;
        pin_listeners_.push_back({mask, std::move(fn)});
        listened_[only.port] |= mask[only.port];
    }
    // Records every level change of a pin into pin_trace().
    void trace_pin(Pin p) { traced_[p.port] |= 1u << p.bit; }
    const std::vector<PinEvent>& pin_trace() const { return trace_; }
    void clear_pin_trace() { trace_.clear(); }

    // --- program flash ---
    // Whoever changes flash behind the CPU's back (the flash controller, a loaded image) says so
    // here, so that a CPU emulator can drop code it translated from the old bytes.
    void flash_changed(uint32_t phys_addr, uint32_t len) {
        for (auto& fn : flash_listeners_) fn(phys_addr, len);
    }
    void add_flash_listener(std::function<void(uint32_t phys_addr, uint32_t len)> fn) {
        flash_listeners_.push_back(std::move(fn));
    }

    // --- application hand-off ---
    void note_call(uint32_t addr);
    void add_app_start_listener(std::function<void(uint32_t entry)> fn) { app_start_listeners_.push_back(std::move(fn)); }
    std::optional<Cycle> app_started() const { return app_started_; }
    uint64_t app_starts() const { return app_starts_; }
    // Address of the latest call into the application (0: none yet).
    uint32_t app_entry() const { return app_entry_; }

    // --- models ---
    Ports& ports() { return *ports_; }
    Pps& pps() { return *pps_; }
    Timer& timer1() { return *t1_; }
    Timer& timer4() { return *t4_; }
    Intc& intc() { return *intc_; }
    Wdt& wdt() { return *wdt_; }
    ResetCtl& resetctl() { return *rst_; }
    Spi& spi1() { return *spi1_; }
    Spi& spi2() { return *spi2_; }
    Uart& uart2() { return *uart2_; }
    Pmp& pmp() { return *pmp_; }
    Nvm& nvm() { return *nvm_; }
    Osc& osc() { return *osc_; }
    const Osc& osc() const { return *osc_; }
    void sync_timers();
    // Any model that owns something happening at a future cycle calls this when it changes.
    void recompute_attention();

    // Idle fast-forward (accel/fastforward.h).
    uint64_t fast_forwarded_cycles() const { return accel_.cycles(); }
    uint64_t fast_forwards() const { return accel_.jumps(); }
    void set_state_probe(StateProbe* p) { accel_.set_probe(p); }
    // The CPU's registers or RAM changed behind the poll detection's back (a debugger): the
    // poll under way, if any, is seen afresh.
    void forget_poll() { accel_.reset(); }
    // A model that has just computed a register it reads out says that the register keeps
    // `value` until cycle `until` unless the CPU accesses another register of the 256-byte
    // block it lies in (the model's own) or something scheduled happens first; reads of it
    // meanwhile cost the bus and the model nothing, and a poll of it is jumped up to that cycle.
    // Only a register that nothing else changes may be held.
    void hold(uint32_t phys_addr, uint32_t value, Cycle until) { accel_.hold(phys_addr, value, until); }

    // Called by the watchdog model when its time-out moves.
    void set_watchdog_deadline(Cycle t) {
        wdt_deadline_ = t;
        recompute_attention();
    }

private:
    friend class FastForward;  // it moves the clock over the iterations it skips
    void attend();
    // Before pins of `port` change (`changed`): the buses finish what they owe the parts first.
    void pins_changing(Port port, uint32_t changed);
    // The pins of `port` take `levels`: the buses settle first, then traces and listeners hear.
    void set_levels(Port port, uint32_t levels);

    DeviceConfig cfg_;
    Cycle now_ = 0;
    Cycle attention_ = kNever;
    Cycle pause_at_ = kNever;
    Cycle stop_at_ = kNever;  // 0 while a reset is pending, else pause_at_
    Cycle due_at_ = kNever;   // the earlier of attention_ and stop_at_
    void update_stop() {
        stop_at_ = reset_pending_ ? 0 : pause_at_;
        due_at_ = std::min(attention_, stop_at_);
    }
    Cycle wdt_deadline_ = kNever;
    Scheduler sched_;
    Bus bus_;
    MisuseLog misuse_;
    MisuseLog doubts_;
    std::unique_ptr<Ports> ports_;
    std::unique_ptr<Pps> pps_;
    std::unique_ptr<Timer> t1_, t4_;
    std::unique_ptr<Intc> intc_;
    std::unique_ptr<Wdt> wdt_;
    std::unique_ptr<ResetCtl> rst_;
    std::unique_ptr<Spi> spi1_, spi2_;
    std::unique_ptr<Uart> uart2_;
    std::unique_ptr<Pmp> pmp_;
    std::unique_ptr<Osc> osc_;
    std::unique_ptr<Nvm> nvm_;
    std::vector<SfrModel*> models_;             // every one of the above
    std::vector<const SfrModel*> pin_drivers_;  // those that drive pins of their own
    PinLevels driven_;                          // what they drive, as of the last refresh_pins
    FastForward accel_;

    std::optional<ResetCause> reset_pending_;
    std::array<uint64_t, 4> reset_count_{};
    bool powered_ = true;
    std::vector<std::function<void(bool)>> power_listeners_;
    std::vector<std::function<void(ResetCause)>> reset_listeners_;
    std::vector<std::function<void(uint32_t, uint32_t)>> flash_listeners_;

    std::array<uint32_t, 3> level_{};
    // By port, as of the last refresh_port: the pins whose level is their latch bit, and those
    // whose level the latch does not affect (the others are open-drain outputs).
    std::array<uint32_t, 3> latch_shown_{}, latch_unseen_{};
    std::array<uint32_t, 3> ext_mask_{}, ext_level_{};
    std::array<uint32_t, 3> traced_{};
    std::vector<PinEvent> trace_;
    struct PinListener {
        std::array<uint32_t, 3> mask;  // the pins it hears, by port
        std::function<void(Pin, bool)> fn;
    };
    std::vector<PinListener> pin_listeners_;
    std::array<uint32_t, 3> listened_{};  // the pins any listener hears

    struct RamAlias {
        uint32_t phys;
        const uint8_t* host;
        uint32_t len;
    };
    std::vector<RamAlias> ram_aliases_;
    bool log_writes_ = false;
    uint64_t write_seq_ = 0;
    std::vector<Write> write_log_;
    std::optional<Cycle> app_started_;
    std::vector<std::function<void(uint32_t)>> app_start_listeners_;
    uint64_t app_starts_ = 0;
    uint32_t app_entry_ = 0;
};

}  // namespace sim
