// The mips backend under a debugger. Nothing is written into the code, and no hook is added
// per instruction (the emulator computes differently while one is installed): breakpoints are
// checked by the block hook as each translated block starts, and single steps use the
// emulator's own instruction count.
// - A breakpoint at the start of a block stops before the block runs. A breakpoint inside a
//   block stops the CPU at the block's start, which then goes on one instruction at a time up
//   to the breakpoint.
// - Resumed from a breakpoint, the CPU first steps off it.
// - A step runs one instruction, or a branch with its delay slot (the emulator does not stop
//   between the two), and is charged as such.
// - Watchpoints are memory hooks on the watched range: the CPU stops once the translated block
//   that made the access ends, a few instructions after it (GDB then shows the old and new
//   value).
// - The debugger is asked between runs of the emulator (a few milliseconds of device time
//   each) whether it wants the CPU stopped (Ctrl-C).
// Without a debugger nothing of this runs: the backend only asks its agent between two runs
// of the emulator whether one has attached, and the block hook tests one pointer.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "backend.h"
#include "debug.h"
#include "emulator.h"

namespace sim {
namespace {

using mips::check;

constexpr uint32_t kExcInt = 0;       // Cause.ExcCode of an interrupt
constexpr uint32_t kCp0Stub = 0x800;  // offset of the CP0 access stub in the stub page
// mfc0/mtc0 $t0 with Count ($9) and Compare ($11).
constexpr uint32_t kCp0StubCode[] = {0x40084800, 0x40085800, 0x40884800, 0x40885800};
enum : unsigned { kCount = 0, kCompare = 1 };

bool in_kseg01(uint32_t addr) { return addr >= 0x80000000u && addr < 0xC0000000u; }

void hook_watch(uc_engine*, uc_mem_type type, uint64_t addr, int size, int64_t, void* self) {
    static_cast<MipsBackend*>(self)->on_watch(uint32_t(addr), unsigned(size), type == UC_MEM_WRITE);
}

}  // namespace

void MipsBackend::start_debugging() {
    dbg_ = std::make_unique<MipsDebugSession>();
    check(uc_mem_write(uc_, mips::kStubBase + kCp0Stub, kCp0StubCode, sizeof kCp0StubCode), "debugger stub");
}

void MipsBackend::stop_debugging() {
    if (!dbg_) return;
    for (auto& w : dbg_->watches)
        for (size_t h : w.hooks) uc_hook_del(uc_, h);
    bool hooked = !dbg_->watches.empty();
    dbg_.reset();
    if (hooked) check(uc_ctl_flush_tlb(uc_), "drop translated code");  // (it drops translated blocks)
}

uint64_t MipsBackend::debug_count() const { return dbg_->counting ? 1 : 0; }

namespace {
bool at_any(const std::vector<uint32_t>& v, uint32_t pc) {
    return std::any_of(v.begin(), v.end(), [&](uint32_t a) { return phys(a) == phys(pc); });
}
}  // namespace

void MipsBackend::debug_turn(bool entered_exception, uint32_t exccode) {
    bool halt = agent_->wants_halt();
    if (!agent_->attached()) {
        stop_debugging();
        return;
    }
    StopReason why{StopReason::Interrupt};
    if (!dbg_) {
        start_debugging();
        halt = true;
        why.kind = StopReason::Attached;
    }
    MipsDebugSession& d = *dbg_;
    if (entered_exception && exccode != kExcInt) {
        why = StopReason{StopReason::Exception, exccode};
        halt = true;
    } else if (d.stop) {
        why = *d.stop;
        halt = true;
    }
    d.stop.reset();
    if (!halt) return;
    d.run = MipsDebugSession::Run::Free;
    d.counting = false;
    Resume r = agent_->halted(*this, why);
    // Registers and RAM may have changed behind the poll detection's back.
    dev_.forget_poll();
    if (r == Resume::Detach || !agent_->attached()) {
        stop_debugging();
        return;
    }
    if (r == Resume::Step || at_any(d.breakpoints, pc_)) {
        d.run = r == Resume::Step ? MipsDebugSession::Run::Step : MipsDebugSession::Run::StepThenFree;
        count_one();
    }
}

void MipsBackend::count_one() {
    MipsDebugSession& d = *dbg_;
    d.counting = true;
    d.count_from = pc_;
    d.count_len = in_delay_slot(pc_ + 4) ? 2 : 1;  // a branch runs with its delay slot
    // The emulator counts only in code translated while it counts.
    check(uc_ctl_remove_cache(uc_, pc_, uint64_t(pc_) + 4), "drop translated code");
}

// As each block starts: whether it runs. `charged` becomes what a counted step runs of it.
bool MipsBackend::debug_block(uint32_t addr, uint32_t size, uint32_t& charged) {
    MipsDebugSession& d = *dbg_;
    if (d.counting) {
        charged = d.count_len;
        return true;
    }
    uint32_t begin = phys(addr), end = begin + size;
    for (uint32_t bp : d.breakpoints) {
        uint32_t p = phys(bp);
        if (p < begin || p >= end) continue;
        if (p == begin) {
            d.stop = StopReason{StopReason::Breakpoint};
        } else {
            d.run = MipsDebugSession::Run::ToBreakpoint;
            d.target = bp;
        }
        uc_emu_stop(uc_);
        return false;
    }
    return true;
}

// After each run of the emulator: a counted step done, the next one, or the start of a block
// that holds a breakpoint.
void MipsBackend::after_debug_run() {
    MipsDebugSession& d = *dbg_;
    using Run = MipsDebugSession::Run;
    if (pending_ != Pending::None || d.stop) {  // an exception: the next turn stops at it
        d.counting = false;
        return;
    }
    if (d.run == Run::ToBreakpoint && !d.counting) {  // stopped at the block's start
        count_one();
        return;
    }
    if (!d.counting || (pc_ == d.count_from && !dev_.pending_reset())) return;  // (not run yet)
    d.counting = false;
    // Code translated while the emulator counted instructions (the blocks where the step began
    // and ended) is not kept.
    check(uc_ctl_remove_cache(uc_, d.count_from, uint64_t(d.count_from) + 4), "drop translated code");
    check(uc_ctl_remove_cache(uc_, pc_, uint64_t(pc_) + 4), "drop translated code");
    switch (d.run) {
        case Run::Step:
            d.stop = StopReason{StopReason::Step};
            d.run = Run::Free;
            break;
        case Run::StepThenFree:
            d.run = Run::Free;
            if (at_any(d.breakpoints, pc_)) d.stop = StopReason{StopReason::Breakpoint};
            break;
        case Run::ToBreakpoint:
            if (phys(pc_) == phys(d.target)) {
                d.stop = StopReason{StopReason::Breakpoint};
                d.run = Run::Free;
            } else if (phys(pc_) < phys(d.target) && phys(d.target) - phys(pc_) < 0x1000 && !dev_.pending_reset()) {
                count_one();
            } else {
                d.run = Run::Free;  // the block went elsewhere (its breakpoint was in a delay slot)
            }
            break;
        case Run::Free: break;
    }
}

void MipsBackend::on_watch(uint32_t addr, unsigned size, bool write) {
    MipsDebugSession& d = *dbg_;
    if (d.stop) return;
    uint32_t begin = phys(addr), end = begin + size;
    for (const auto& w : d.watches) {
        bool kind = w.kind == WatchKind::Access || (w.kind == WatchKind::Write) == write;
        if (!kind || end <= w.begin || begin >= w.end) continue;
        d.stop = StopReason{StopReason::Watchpoint, 0, std::max(begin, w.begin) | (addr & 0xE0000000u), w.kind};
        uc_emu_stop(uc_);
        return;
    }
}

uint32_t MipsBackend::cp0_by_stub(unsigned which, const uint32_t* write) {
    // The stub runs through the block hook: what it notes of the device's own code is kept,
    // and device time does not move.
    auto saved_block = last_block_, saved_size = last_block_size_, saved_pos = recent_pos_;
    auto saved_recent = recent_;
    auto saved_instructions = instructions_;
    Cycle saved_pause = dev_.pause_at(), saved_cost = costs_.instruction;
    dev_.set_pause_at(kNever);
    costs_.instruction = 0;
    uint32_t t0 = gpr(8), v = write ? *write : 0;
    uc_reg_write(uc_, UC_MIPS_REG_8, &v);
    run_stub(kCp0Stub + 4 * (which + (write ? 2 : 0)), 1);
    costs_.instruction = saved_cost;
    uc_reg_read(uc_, UC_MIPS_REG_8, &v);
    uc_reg_write(uc_, UC_MIPS_REG_8, &t0);
    last_block_ = saved_block;
    last_block_size_ = saved_size;
    recent_pos_ = saved_pos;
    recent_ = saved_recent;
    instructions_ = saved_instructions;
    dev_.set_pause_at(saved_pause);
    return v;
}

uint32_t MipsBackend::reg(CpuReg r) {
    unsigned n = unsigned(r);
    uint32_t v = 0;
    if (n < 32) return gpr(n);
    switch (r) {
        case CpuReg::Lo: uc_reg_read(uc_, UC_MIPS_REG_LO, &v); return v;
        case CpuReg::Hi: uc_reg_read(uc_, UC_MIPS_REG_HI, &v); return v;
        case CpuReg::Pc: return pc_;
        case CpuReg::Status: uc_reg_read(uc_, UC_MIPS_REG_CP0_STATUS, &v); return v;
        case CpuReg::Cause: case CpuReg::Epc: case CpuReg::BadVAddr:
            check(uc_context_save(uc_, ctx_), "save");
            return ctx_word(r == CpuReg::Cause ? off_cause_ : r == CpuReg::Epc ? off_epc_ : off_badvaddr_);
        case CpuReg::Count: return cp0_by_stub(kCount, nullptr);
        case CpuReg::Compare: return cp0_by_stub(kCompare, nullptr);
        default: return 0;
    }
}

void MipsBackend::set_reg(CpuReg r, uint32_t v) {
    unsigned n = unsigned(r);
    if (n == 0) return;  // $zero stays zero
    if (n < 32) {
        uc_reg_write(uc_, UC_MIPS_REG_0 + int(n), &v);
        return;
    }
    switch (r) {
        case CpuReg::Lo: uc_reg_write(uc_, UC_MIPS_REG_LO, &v); break;
        case CpuReg::Hi: uc_reg_write(uc_, UC_MIPS_REG_HI, &v); break;
        case CpuReg::Pc: pc_ = v; break;
        case CpuReg::Status: uc_reg_write(uc_, UC_MIPS_REG_CP0_STATUS, &v); break;
        case CpuReg::Cause: case CpuReg::Epc: case CpuReg::BadVAddr:
            check(uc_context_save(uc_, ctx_), "save");
            set_ctx_word(r == CpuReg::Cause ? off_cause_ : r == CpuReg::Epc ? off_epc_ : off_badvaddr_, v);
            check(uc_context_restore(uc_, ctx_), "restore");
            break;
        case CpuReg::Count: cp0_by_stub(kCount, &v); break;
        case CpuReg::Compare: cp0_by_stub(kCompare, &v); break;
        default: break;
    }
}

// Processor addresses in KSEG0 and KSEG1: RAM, program flash, boot flash, and the SFR page (as
// its registers hold their values, without the side effects of a CPU read).
bool MipsBackend::read_memory(uint32_t addr, uint8_t* out, size_t n) {
    const Bus& bus = dev_.bus();
    for (size_t i = 0; i < n; i++) {
        uint32_t a = addr + uint32_t(i), p = phys(a);
        if (!in_kseg01(a) || a < addr) return false;
        if (p < kRamBase + kRamSize)
            out[i] = bus.ram[p - kRamBase];
        else if (p >= kFlashBase && p < kFlashBase + kFlashSize)
            out[i] = bus.flash[p - kFlashBase];
        else if (p >= kBootBase && p < kBootBase + kBootSize)
            out[i] = bus.boot[p - kBootBase];
        else if (p >= kSfrBase && p < kSfrBase + kSfrSize)
            out[i] = uint8_t(dev_.peek(p & ~3u) >> (8 * (p & 3)));
        else
            return false;
    }
    return true;
}

// RAM only: flash changes only through the flash controller, as on the chip.
bool MipsBackend::write_memory(uint32_t addr, const uint8_t* in, size_t n) {
    if (n == 0) return true;
    uint32_t p = phys(addr);
    if (!in_kseg01(addr) || !in_kseg01(uint32_t(addr + n - 1)) || n > kRamSize || p + n > kRamBase + kRamSize)
        return false;
    std::memcpy(dev_.bus().ram.data() + (p - kRamBase), in, n);
    return true;
}

bool MipsBackend::set_breakpoint(uint32_t addr, bool on) {
    uint32_t w;
    if (!dbg_ || !in_kseg01(addr) || (addr & 3) || !code_word(addr, w)) return false;
    auto& bps = dbg_->breakpoints;
    auto it = std::find_if(bps.begin(), bps.end(), [&](uint32_t a) { return phys(a) == phys(addr); });
    if (on && it == bps.end()) bps.push_back(addr);
    if (!on && it != bps.end()) bps.erase(it);
    return true;
}

bool MipsBackend::set_watchpoint(uint32_t addr, uint32_t len, WatchKind kind, bool on) {
    uint32_t p = phys(addr);
    if (!dbg_ || !in_kseg01(addr) || len == 0 || len > kRamSize || p + len > kRamBase + kRamSize) return false;
    auto& ws = dbg_->watches;
    auto same = [&](const MipsDebugSession::Watch& w) { return w.begin == p && w.end == p + len && w.kind == kind; };
    auto it = std::find_if(ws.begin(), ws.end(), same);
    if (on && it == ws.end()) {
        MipsDebugSession::Watch w{p, p + len, kind, {}};
        int types = kind == WatchKind::Write ? UC_HOOK_MEM_WRITE
                    : kind == WatchKind::Read ? UC_HOOK_MEM_READ
                                              : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
        for (uint32_t seg : {0x80000000u, 0xA0000000u}) {
            uc_hook h;
            check(uc_hook_add(uc_, &h, types, reinterpret_cast<void*>(hook_watch), this, uint64_t(seg | p),
                              uint64_t(seg | (p + len - 1))),
                  "watchpoint");
            w.hooks.push_back(h);
        }
        ws.push_back(std::move(w));
    } else if (!on && it != ws.end()) {
        for (size_t h : it->hooks) uc_hook_del(uc_, h);
        ws.erase(it);
    } else {
        return true;
    }
    // Loads and stores translated before take a path that passes the hooks by.
    check(uc_ctl_flush_tlb(uc_), "drop translated code");
    return true;
}

}  // namespace sim

namespace sim {

std::shared_ptr<const MipsBackend::Entries> MipsBackend::count_entries(
    const std::vector<std::pair<uint32_t, uint32_t>>& functions) {
    entries_ = std::make_shared<Entries>();
    for (auto [start, size] : functions)
        entries_->by_start[phys(start)] = Entries::Function{phys(start) + std::max(size, 4u)};
    return entries_;
}

uint64_t MipsBackend::Entries::calls(uint32_t phys_start) const {
    auto it = by_start.find(phys_start);
    return it == by_start.end() ? 0 : it->second.calls;
}

// A block at a function's first instruction is an entry unless the block before it lies in
// the same function: a loop whose head is the function's start (a poll loop the idle
// fast-forward jumps over among them) counts once, on the way in. A pure poll loop holds no
// call, so the iterations the fast-forward skips hold no entry either. A function that calls
// itself counts once per outermost call.
void MipsBackend::count_entry(uint32_t addr) {
    auto it = entries_->by_start.find(phys(addr));
    if (it == entries_->by_start.end()) return;
    uint32_t from = phys(last_block_);
    if (from >= it->first && from < it->second.end) return;
    it->second.calls++;
}

}  // namespace sim
