#include "native.h"

#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "board/config.h"
#include "pic32/wdt.h"

extern "C" {
// Bounds of the host firmware's data, gathered by firmware/host-sections.ld.
extern char __start_plover_data[] __attribute__((weak));
extern char __stop_plover_data[] __attribute__((weak));
extern char __start_plover_bss[] __attribute__((weak));
extern char __stop_plover_bss[] __attribute__((weak));
int plover_firmware_main() __attribute__((weak));
}

extern "C" {
// The callee-saved registers and the stack pointer (at the return address) of the latest call
// to plover_sfr_read, saved by its entry below.
struct SfrCall {
    uint64_t rbx, rbp, r12, r13, r14, r15, rsp;
};
[[gnu::visibility("hidden")]] SfrCall plover_sfr_call;
}

#if defined(__x86_64__)
// plover_sfr_read's entry: the caller's registers saved, then on to the body as a tail call
// (no frame of its own: the unwinder's default rule for a function's first instruction holds).
asm(R"(
    .text
    .p2align 4
    .globl plover_sfr_read
    .type plover_sfr_read, @function
plover_sfr_read:
    .cfi_startproc
    movq %rbx, plover_sfr_call+0(%rip)
    movq %rbp, plover_sfr_call+8(%rip)
    movq %r12, plover_sfr_call+16(%rip)
    movq %r13, plover_sfr_call+24(%rip)
    movq %r14, plover_sfr_call+32(%rip)
    movq %r15, plover_sfr_call+40(%rip)
    movq %rsp, plover_sfr_call+48(%rip)
    jmp plover_sfr_read_body
    .cfi_endproc
    .size plover_sfr_read, .-plover_sfr_read
)");
#endif

namespace sim {
namespace {
#if defined(__x86_64__)
constexpr bool kSeesSfrCalls = true;
#else
constexpr bool kSeesSfrCalls = false;  // the entry that saves the caller's registers is x86-64's
#endif

struct Binding {
    Device* dev = nullptr;
    NativeBackend* backend = nullptr;  // null in direct mode
};
Binding g_bound;

struct Stop {};  // unwinds the firmware thread when the backend goes away

std::vector<char>& data_snapshot() {
    static std::vector<char> snap = [] {
        if (!__start_plover_data) return std::vector<char>{};
        return std::vector<char>(__start_plover_data, __stop_plover_data);
    }();
    return snap;
}

void bind(Device& dev, NativeBackend* b) {
    if (g_bound.dev) throw std::logic_error("the host firmware is already bound to a device");
    data_snapshot();
    g_bound = {&dev, b};
    // The programmer's configuration words, as the image carries them.
    for (int i = 0; i < 4; i++) {
        uint32_t w = plover_config_words[i];
        std::memcpy(dev.bus().boot.data() + (memory_map::DEVCFG3 - kBootBase) + 4 * i, &w, 4);
    }
    dev.reset(ResetCause::PowerOn);
    dev.take_reset();
    restore_firmware_globals();
}

Device& device() { return *g_bound.dev; }

void checkpoint_slow();

// Between two stops (a reset, the pause time) an access only checks that none is due.
inline void checkpoint() {
    const Device& d = *g_bound.dev;
    if (!d.cpu_must_stop()) return;
    checkpoint_slow();
}

void checkpoint_slow() {
    if (g_bound.backend)
        g_bound.backend->checkpoint();
    else if (g_bound.dev && g_bound.dev->pending_reset())
        throw FirmwareReset{};
}

}  // namespace

void restore_firmware_globals() {
    auto& snap = data_snapshot();
    if (!snap.empty()) std::memcpy(__start_plover_data, snap.data(), snap.size());
    if (__start_plover_bss) std::memset(__start_plover_bss, 0, size_t(__stop_plover_bss - __start_plover_bss));
}

DirectFirmware::DirectFirmware(Device& dev) { bind(dev, nullptr); }
DirectFirmware::~DirectFirmware() { g_bound = {}; }

namespace {
constexpr size_t kFiberStack = 8u << 20;  // what a host thread gets
}

NativeBackend::NativeBackend(Device& dev) : dev_(dev) {
    if (!plover_firmware_main) throw std::logic_error("the host firmware has no main");
    bind(dev, this);
    if (kSeesSfrCalls) dev_.set_state_probe(this);
}

NativeBackend::~NativeBackend() {
    if (started_ && !finished_) {
        quitting_ = true;  // the firmware unwinds from where it waits and comes back once more
        switch_to_fiber();
    }
    dev_.set_state_probe(nullptr);
    g_bound = {};
}

// The parts of the firmware's state, in order: the registers at the register read's call, the
// stack from its return address up (the fiber's own, which the firmware alone uses), the
// globals. Nothing if the call did not come from the fiber's stack.
template <class F>
void NativeBackend::state_parts(F&& part) const {
    const char* sp = reinterpret_cast<const char*>(plover_sfr_call.rsp);
    const char* bottom = stack_.get();
    const char* top = bottom + kFiberStack;
    if (!bottom || sp < bottom || sp >= top) return;
    part(&plover_sfr_call, sizeof plover_sfr_call);
    part(sp, size_t(top - sp));
    if (__start_plover_data) part(__start_plover_data, size_t(__stop_plover_data - __start_plover_data));
    if (__start_plover_bss) part(__start_plover_bss, size_t(__stop_plover_bss - __start_plover_bss));
}

void NativeBackend::note_state() {
    size_t at = 0;
    state_parts([&](const void* p, size_t n) {
        if (noted_.size() < at + n) noted_.resize(at + n);  // grows to the deepest state once
        std::memcpy(noted_.data() + at, p, n);
        at += n;
    });
    noted_size_ = at;
}

bool NativeBackend::same_state() const {
    size_t at = 0;
    bool same = true;
    state_parts([&](const void* p, size_t n) {
        same = same && at + n <= noted_size_ && std::memcmp(noted_.data() + at, p, n) == 0;
        at += n;
    });
    return same && at > 0 && at == noted_size_;
}

void NativeBackend::fiber_entry(unsigned hi, unsigned lo) {
    auto* self = reinterpret_cast<NativeBackend*>(uintptr_t(hi) << 32 | uintptr_t(lo));
    self->fiber_main();
    self->finished_ = true;
    setcontext(&self->caller_);
}

void NativeBackend::switch_to_fiber() {
    if (!started_) {
        started_ = true;
        stack_.reset(new char[kFiberStack]);  // left uninitialised: only the pages used get mapped
        getcontext(&fiber_);
        fiber_.uc_stack.ss_sp = stack_.get();
        fiber_.uc_stack.ss_size = kFiberStack;
        fiber_.uc_link = nullptr;
        auto p = uintptr_t(this);
        makecontext(&fiber_, reinterpret_cast<void (*)()>(&NativeBackend::fiber_entry), 2, unsigned(p >> 32),
                    unsigned(p));
    }
    swapcontext(&caller_, &fiber_);
    if (escaped_) std::rethrow_exception(std::exchange(escaped_, nullptr));
}

void NativeBackend::run_until(Cycle t) {
    if (finished_) throw std::logic_error("the host firmware has stopped");
    dev_.set_pause_at(t);
    while (dev_.now() < std::min(t, dev_.pause_at())) {
        if (!dev_.powered()) {
            dev_.pass_time_switched_off(std::min(t, dev_.pause_at()));
            continue;
        }
        try {
            switch_to_fiber();
        } catch (...) {
            dev_.set_pause_at(kNever);
            throw;
        }
    }
    dev_.set_pause_at(kNever);
}

void NativeBackend::yield_to_caller() {
    swapcontext(&fiber_, &caller_);
    if (quitting_) throw Stop{};
}

void NativeBackend::checkpoint() {
    for (;;) {
        if (dev_.pending_reset()) throw FirmwareReset{};
        if (dev_.now() < dev_.pause_at()) return;
        yield_to_caller();
    }
}

void NativeBackend::fiber_main() {
    try {
        for (;;) {
            try {
                dev_.take_reset();
                restore_firmware_globals();
                if (!dev_.powered()) {
                    yield_to_caller();
                    continue;
                }
                plover_firmware_main();
                for (;;) {  // main returned: the start-up code loops forever
                    dev_.advance(dev_.config().native_nop_cycles);
                    checkpoint();
                }
            } catch (FirmwareReset&) {
            }
        }
    } catch (Stop&) {
    } catch (...) {
        escaped_ = std::current_exception();
    }
}

void NativeBackend::app_standin(uint32_t addr) {
    dev_.note_call(addr);
    if (app_ == AppBehaviour::Return) return;
    for (;;) {
        dev_.cpu_write(kKseg1 | dev_.wdt().clear_address(), Wdt::kClearValue, 4);
        dev_.advance(from_ms(1));
        checkpoint();
    }
}

}  // namespace sim

using sim::device;

// The register accesses are the firmware's hot path: everything they call from the headers is
// inlined into them.
extern "C" [[gnu::flatten, gnu::visibility("hidden")]] uint32_t plover_sfr_read_body(uint32_t addr) {
    sim::checkpoint();
    uint32_t v = device().cpu_read(addr, 4);
    device().advance(device().config().native_sfr_cycles);
    return v;
}

#if !defined(__x86_64__)
extern "C" uint32_t plover_sfr_read(uint32_t addr) { return plover_sfr_read_body(addr); }
#endif

extern "C" [[gnu::flatten]] void plover_sfr_write(uint32_t addr, uint32_t value) {
    sim::checkpoint();
    device().cpu_write(addr, value, 4);
    device().advance(device().config().native_sfr_cycles);
}

extern "C" uint8_t plover_flash_read8(uint32_t addr) {
    sim::checkpoint();
    uint8_t v = uint8_t(device().cpu_read(addr, 1));
    device().advance(device().config().native_flash_cycles);
    return v;
}

extern "C" uint32_t plover_flash_read32(uint32_t addr) {
    sim::checkpoint();
    uint32_t v = device().cpu_read(addr, 4);
    device().advance(device().config().native_flash_cycles);
    return v;
}

extern "C" void plover_nop() {
    sim::checkpoint();
    device().advance(device().config().native_nop_cycles);
}

extern "C" void plover_disable_interrupts() { plover_nop(); }

// A host buffer of the firmware gets a RAM address of its own, so that the flash controller
// model can read it as the chip would read RAM.
extern "C" uint32_t plover_phys_addr(const void* p) {
    static std::vector<std::pair<const void*, uint32_t>> given;
    uint32_t a = 0;
    for (auto& [ptr, pa] : given)
        if (ptr == p) a = pa;
    if (!a) {
        a = 0x8000 + 0x400 * uint32_t(given.size());
        if (a >= sim::kRamSize) throw std::logic_error("too many RAM buffers handed to the flash controller");
        given.emplace_back(p, a);
    }
    // The device bound now may be another one than at the first call: alias on it too.
    device().set_ram_alias(a, static_cast<const uint8_t*>(p), 0x400);
    return a;
}

extern "C" void plover_call(uint32_t addr) {
    if (sim::g_bound.backend)
        sim::g_bound.backend->app_standin(addr);
    else
        device().note_call(addr);
}
