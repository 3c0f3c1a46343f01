#include "backend.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "cpu/image.h"
#include "debug.h"
#include "emulator.h"

namespace sim {
namespace {

using mips::check;
using mips::kPage;

constexpr uint64_t kNoEnd = 0xFFFFFFFFu;  // odd: never the start of a block

void hook_block(uc_engine*, uint64_t addr, uint32_t size, void* self) {
    static_cast<MipsBackend*>(self)->on_block(uint32_t(addr), size);
}
uint64_t hook_sfr_read(uc_engine*, uint64_t off, unsigned size, void* self) {
    return static_cast<MipsBackend*>(self)->on_sfr_read(uint32_t(off), size);
}
void hook_sfr_write(uc_engine*, uint64_t off, unsigned size, uint64_t value, void* self) {
    static_cast<MipsBackend*>(self)->on_sfr_write(uint32_t(off), size, uint32_t(value));
}
void hook_intr(uc_engine*, uint32_t intno, void* self) { static_cast<MipsBackend*>(self)->on_interrupt(intno); }
bool hook_invalid(uc_engine*, uc_mem_type type, uint64_t addr, int, int64_t, void* self) {
    static_cast<MipsBackend*>(self)->on_invalid_access(int(type), uint32_t(addr));
    return false;
}

}  // namespace

MipsBackend::MipsBackend(Device& dev, const std::string& hex_path, Costs costs)
    : dev_(dev), costs_(costs), boot_copy_(kPage, 0xFF) {
    program_hex_file(dev_, hex_path);

    check(uc_open(UC_ARCH_MIPS, uc_mode(UC_MODE_MIPS32 | UC_MODE_LITTLE_ENDIAN), &uc_), "open");
    try {
        // The M14K model has the fixed-mapping MMU of the PIC32's M4K core and MIPS32r2.
        check(uc_ctl_set_cpu_model(uc_, UC_CPU_MIPS32_M14K), "CPU model");
        Bus& bus = dev_.bus();
        check(uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_READ | UC_PROT_WRITE, bus.ram.data()), "map RAM");
        check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, bus.flash.data()),
              "map program flash");
        sync_boot_copy();
        check(uc_mem_map_ptr(uc_, kBootBase, kPage, UC_PROT_READ | UC_PROT_EXEC, boot_copy_.data()),
              "map boot flash");
        check(uc_mmio_map(uc_, kSfrBase, kSfrSize, hook_sfr_read, this, hook_sfr_write, this), "map SFRs");
        check(uc_mem_map(uc_, mips::kStubBase, kPage, UC_PROT_EXEC), "map stub page");
        check(uc_mem_write(uc_, mips::kStubBase, mips::kStub, sizeof mips::kStub), "write stub page");

        ctx_size_ = uc_context_size(uc_);
        check(uc_context_alloc(uc_, &reset_ctx_), "context");
        check(uc_context_alloc(uc_, &ctx_), "context");
        check(uc_context_save(uc_, reset_ctx_), "save reset state");
        locate_cp0();
        check_ram_watch();

        uc_hook h;
        check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(hook_block), this, 1, 0), "block hook");
        check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(hook_intr), this, 1, 0), "exception hook");
        check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(hook_invalid), this, 1, 0),
              "bus error hook");
    } catch (...) {
        if (reset_ctx_) uc_context_free(reset_ctx_);
        if (ctx_) uc_context_free(ctx_);
        uc_close(uc_);
        mips::fastpath::mapping_changed();
        throw;
    }
    alive_ = std::make_shared<MipsBackend*>(this);
    dev_.add_flash_listener([alive = alive_](uint32_t a, uint32_t n) {
        if (*alive) (*alive)->on_flash_changed(a, n);
    });

    dev_.set_state_probe(this);
    mips::fastpath::mapping_changed();

    // The configuration words are in place now: the device starts as at power-on.
    dev_.reset(ResetCause::PowerOn);
    dev_.take_reset();
    reset_cpu();
}

MipsBackend::~MipsBackend() {
    *alive_ = nullptr;  // the device may outlive the backend and still report flash changes
    dev_.set_state_probe(nullptr);
    uc_context_free(reset_ctx_);
    uc_context_free(ctx_);
    uc_close(uc_);
    mips::fastpath::mapping_changed();  // what is known of this emulator's mapped blocks is void
}

void MipsBackend::run_stub(uint32_t offset, uint32_t count) {
    uint64_t begin = mips::kStubVirt + offset;
    mips::fastpath::enter(nullptr, &watch_);
    uc_err e = uc_emu_start(uc_, begin, begin + 4 * count, 0, 0);
    mips::fastpath::leave();
    check(e, "stub");
}

uint32_t MipsBackend::ctx_word(size_t off) const {
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(ctx_) + off, 4);
    return v;
}

void MipsBackend::set_ctx_word(size_t off, uint32_t v) { std::memcpy(reinterpret_cast<uint8_t*>(ctx_) + off, &v, 4); }

void MipsBackend::sync_boot_copy() {
    std::fill(boot_copy_.begin(), boot_copy_.end(), 0xFF);
    std::memcpy(boot_copy_.data(), dev_.bus().boot.data(), std::min<size_t>(kBootSize, kPage));
}

void MipsBackend::reset_cpu() {
    check(uc_context_restore(uc_, reset_ctx_), "reset");
    // Boot flash written behind the device's back (without a flash-change report) is picked up
    // here, at the latest.
    if (std::memcmp(boot_copy_.data(), dev_.bus().boot.data(), kBootSize) != 0) {
        sync_boot_copy();
        forget_pure_blocks();
        check(uc_ctl_remove_cache(uc_, uint64_t(kKseg0 | kBootBase), uint64_t(kKseg0 | (kBootBase + kPage))),
              "drop boot code");
    }
    pc_ = memory_map::RESET_VECTOR;
    last_block_ = memory_map::RESET_VECTOR;
    pending_ = Pending::None;
}

uint32_t MipsBackend::gpr(unsigned n) const {
    uint32_t v = 0;
    if (n > 0 && n < 32) uc_reg_read(uc_, UC_MIPS_REG_0 + int(n), &v);
    return v;
}

// Every block passes here before it runs: what it costs in time, and the stop when the device
// asks for one. The usual way (some 15 host instructions) calls nothing, so that it saves no
// registers; whatever is rare is done in the functions after it.
void MipsBackend::on_block(uint32_t addr, uint32_t size) {
    uint32_t n = size ? size / 4 : 1;
    if (dbg_ || entries_ || addr == memory_map::APP_ENTRY) [[unlikely]]
        return on_marked_block(addr, size, n);
    run_block(addr, n);
}

inline void MipsBackend::run_block(uint32_t addr, uint32_t n) {
    instructions_ += n;
    last_block_ = addr;
    last_block_size_ = n * 4;
    note_block(addr);
    // The code about to run may come from flash that has just changed: stop, drop it, go on.
    if (dev_.advance_to_due(n * costs_.instruction) || !changed_flash_.empty()) [[unlikely]] after_due_block();
}

void MipsBackend::after_due_block() {
    dev_.attend_due();
    if (dev_.cpu_must_stop() || !changed_flash_.empty()) uc_emu_stop(uc_);
}

// A block that a debugger, the profile's call count or the start of the application wants to
// see, then run as any other, unless it holds a breakpoint.
void MipsBackend::on_marked_block(uint32_t addr, uint32_t size, uint32_t n) {
    if (dbg_ && !debug_block(addr, size, n)) return;
    if (entries_) count_entry(addr);
    if (addr == memory_map::APP_ENTRY) {
        uint32_t from = phys(last_block_);
        if (from < memory_map::APP_BASE || from >= memory_map::APP_END) dev_.note_call(memory_map::APP_ENTRY);
    }
    run_block(addr, n);
}

uint32_t MipsBackend::on_sfr_read(uint32_t offset, unsigned size) {
    if (dev_.pending_reset()) return 0;  // the chip is already resetting
    straight_read_ = instructions_ == read_at_;
    read_at_ = instructions_;
    uint32_t v = dev_.cpu_read(kSfrBase + offset, size);
    dev_.advance(costs_.sfr_access);
    // No stop here: Unicorn leaves a block in the middle without bringing the PC up to date,
    // and the block's first instructions (register accesses among them) would run twice. The
    // block hook stops at the next block instead.
    return v;
}

void MipsBackend::on_sfr_write(uint32_t offset, unsigned size, uint32_t value) {
    if (dev_.pending_reset()) return;
    dev_.cpu_write(kSfrBase + offset, value, size);
    dev_.advance(costs_.sfr_access);  // a stop waits for the next block, as for reads
}

void MipsBackend::on_flash_changed(uint32_t phys_addr, uint32_t len) {
    if (len == 0) return;
    changed_flash_.emplace_back(phys_addr, len);  // the next block boundary stops the emulation
}

void MipsBackend::apply_flash_changes() {
    for (auto [a, n] : changed_flash_) {
        forget_pure_blocks(a, a + n);
        if (a < kBootBase + kPage && a + n > kBootBase) sync_boot_copy();
        uint64_t begin = kKseg0 | (a & ~(kPage - 1));
        uint64_t end = kKseg0 | ((a + n + kPage - 1) & ~(kPage - 1));
        check(uc_ctl_remove_cache(uc_, begin, end), "drop translated code");
    }
    changed_flash_.clear();
}

bool MipsBackend::code_word(uint32_t addr, uint32_t& w) const {
    uint32_t p = phys(addr);
    const Bus& bus = dev_.bus();
    if (p >= kFlashBase && p + 4 <= kFlashBase + kFlashSize)
        std::memcpy(&w, bus.flash.data() + (p - kFlashBase), 4);
    else if (p >= kBootBase && p + 4 <= kBootBase + kBootSize)
        std::memcpy(&w, bus.boot.data() + (p - kBootBase), 4);
    else
        return false;
    return true;
}

void MipsBackend::run_until(Cycle t) {
    dev_.set_pause_at(t);
    while (dev_.now() < std::min(t, dev_.pause_at())) {
        if (!dev_.powered()) {
            dev_.pass_time_switched_off(std::min(t, dev_.pause_at()));
            continue;
        }
        if (dev_.take_reset()) reset_cpu();
        apply_flash_changes();
        bool exception = pending_ == Pending::Exception;
        uint32_t exccode = pending_code_;
        enter_pending_exception();
        if (agent_) debug_turn(exception, exccode);  // a debugger may stop the CPU here (debug.cpp)

        start_run_blocks();
        mips::fastpath::enter(this, &watch_);
        uc_err e = uc_emu_start(uc_, pc_, kNoEnd, 0, dbg_ ? debug_count() : 0);
        mips::fastpath::leave();
        watch_.watching = false;  // a comparison spans one run at most
        uint32_t pc;
        uc_reg_read(uc_, UC_MIPS_REG_PC, &pc);
        if (pending_ == Pending::None) pc_ = pc;
        note_run_error(e, pc);
        // A reset that struck meanwhile wins over an exception of the old run.
        if (dev_.pending_reset()) pending_ = Pending::None;
        if (dbg_) after_debug_run();
    }
    dev_.set_pause_at(kNever);
}

}  // namespace sim
