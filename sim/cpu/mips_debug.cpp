// The mips backend under a debugger. While one is attached, a hook runs before every
// instruction (the emulator's translated code is dropped as the debugger attaches and as it
// leaves, so that no code runs without the hook or keeps it afterwards). The hook:
// - charges the instruction's cycle as it runs, instead of the whole block before it, so that
//   a stop in the middle of a block leaves device time exact;
// - stops before an instruction at a breakpoint (nothing is written into flash: the device,
//   its flash and its checksum see the code as it is), and before a load or store that
//   touches a watched range of RAM (as the chip's own watch registers do);
// - ends a single step after one instruction, or after a branch and its delay slot together;
// - looks at the debugger every so many instructions (Ctrl-C).
// A stop never falls between a branch and its delay slot: a breakpoint on a delay slot is not
// taken, and a watched access in a delay slot stops after its branch.
//
// Without a debugger nothing of this runs; the backend only asks its agent between two runs
// of the emulator whether one has attached.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "mips.h"
#include "mips_debug.h"

namespace sim {
namespace {

constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kExcInt = 0;                 // Cause.ExcCode of an interrupt
constexpr uint32_t kLookEvery = 1u << 16;       // instructions between two looks at the debugger
constexpr uint32_t kCp0Stub = 0x800;            // offset of the CP0 access stub in the stub page
// mfc0/mtc0 $t0 with Count ($9) and Compare ($11).
constexpr uint32_t kCp0StubCode[] = {0x40084800, 0x40085800, 0x40884800, 0x40885800};
enum : unsigned { kCount = 0, kCompare = 1 };

void check(uc_err e, const char* what) {
    if (e != UC_ERR_OK) throw std::runtime_error(std::string("mips backend: ") + what + ": " + uc_strerror(e));
}

void hook_debug_insn(uc_engine*, uint64_t addr, uint32_t, void* self) {
    static_cast<MipsBackend*>(self)->on_debug_insn(uint32_t(addr));
}

bool in_kseg01(uint32_t addr) { return addr >= 0x80000000u && addr < 0xC0000000u; }

// The bytes a load or store touches, from its code and its base register.
struct DataAccess {
    bool load = false, store = false;
    uint32_t size = 0;
};
DataAccess data_access(uint32_t w) {
    switch (w >> 26) {
        case 0x20: case 0x24: return {true, false, 1};   // lb lbu
        case 0x21: case 0x25: return {true, false, 2};   // lh lhu
        case 0x22: case 0x23: case 0x26: case 0x30: return {true, false, 4};  // lwl lw lwr ll
        case 0x28: return {false, true, 1};              // sb
        case 0x29: return {false, true, 2};              // sh
        case 0x2A: case 0x2B: case 0x2E: case 0x38: return {false, true, 4};  // swl sw swr sc
    }
    return {};
}

}  // namespace

void MipsBackend::start_debugging() {
    dbg_ = std::make_unique<MipsDebugSession>();
    uc_hook h;
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(hook_debug_insn), this, 1, 0),
          "debugger hook");
    dbg_->hook = h;
    check(uc_mem_write(uc_, kStubBase + kCp0Stub, kCp0StubCode, sizeof kCp0StubCode), "debugger stub");
    check(uc_ctl_flush_tlb(uc_), "drop translated code");  // (it drops translated blocks)
}

void MipsBackend::stop_debugging() {
    if (!dbg_) return;
    uc_hook_del(uc_, dbg_->hook);
    dbg_.reset();
    check(uc_ctl_flush_tlb(uc_), "drop translated code");
}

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
    if (dbg_->stop) {
        why = *dbg_->stop;
        halt = true;
    } else if (entered_exception && exccode != kExcInt) {
        why = StopReason{StopReason::Exception, exccode};
        halt = true;
    }
    dbg_->stop.reset();
    if (!halt) return;
    Resume r = agent_->halted(*this, why);
    // Registers and RAM may have changed behind the poll detection's back.
    dev_.forget_poll();
    if (r == Resume::Detach || !agent_->attached()) {
        stop_debugging();
        return;
    }
    dbg_->first = true;
    dbg_->stepping = r == Resume::Step;
    dbg_->step_left = 0;
    dbg_->after_slot.reset();
    dbg_->count = 0;
}

void MipsBackend::on_debug_insn(uint32_t addr) {
    if ((addr & ~(kPage - 1)) == kStubVirt) return;  // the backend's own stub, not the device's code
    MipsDebugSession& d = *dbg_;
    auto stop = [&](StopReason why) {
        d.stop = why;
        uc_emu_stop(uc_);
    };
    bool first = d.first;
    d.first = false;
    if (d.stepping) {
        if (first) {
            d.step_left = in_delay_slot(addr + 4) ? 2 : 1;  // a branch runs with its delay slot
        } else if (d.step_left == 0) {
            return stop(StopReason{StopReason::Step});
        }
        d.step_left--;
    } else if (!first) {
        if (d.after_slot) return stop(*d.after_slot);
        uint32_t p = phys(addr);
        if (!d.breakpoints.empty() && std::find(d.breakpoints.begin(), d.breakpoints.end(), p) != d.breakpoints.end() &&
            !in_delay_slot(addr))
            return stop(StopReason{StopReason::Breakpoint});
        if (++d.count >= kLookEvery) {
            d.count = 0;
            if (agent_->wants_halt() || !agent_->attached()) return stop(StopReason{StopReason::Interrupt});
        }
    }
    if (!d.watches.empty() && !first) {
        uint32_t w;
        DataAccess a = code_word(addr, w) ? data_access(w) : DataAccess{};
        if (a.size) {
            uint32_t ea = gpr((w >> 21) & 31) + uint32_t(int32_t(int16_t(w & 0xFFFF)));
            if (a.size == 4) ea &= ~3u;  // lwl/lwr/swl/swr touch the word they lie in
            uint32_t begin = phys(ea), end = begin + a.size;
            for (const auto& wt : d.watches) {
                bool kind = wt.kind == WatchKind::Access || (wt.kind == WatchKind::Write ? a.store : a.load);
                if (!kind || end <= wt.begin || begin >= wt.end) continue;
                StopReason why{StopReason::Watchpoint, 0, std::max(begin, wt.begin) | (ea & 0xE0000000u), wt.kind};
                if (!in_delay_slot(addr)) return stop(why);
                d.after_slot = why;  // the access runs with its branch; the stop follows
                break;
            }
        }
    }
    instructions_++;
    dev_.advance(costs_.instruction);
}

uint32_t MipsBackend::cp0_by_stub(unsigned which, const uint32_t* write) {
    // The stub runs through the block hook: what it notes of the device's own code is kept.
    auto saved_block = last_block_, saved_size = last_block_size_, saved_pos = recent_pos_;
    auto saved_recent = recent_;
    auto saved_run = run_block_;
    uint32_t t0 = gpr(8), v = write ? *write : 0;
    uc_reg_write(uc_, UC_MIPS_REG_8, &v);
    run_stub(kCp0Stub + 4 * (which + (write ? 2 : 0)), 1);
    uc_reg_read(uc_, UC_MIPS_REG_8, &v);
    uc_reg_write(uc_, UC_MIPS_REG_8, &t0);
    last_block_ = saved_block;
    last_block_size_ = saved_size;
    recent_pos_ = saved_pos;
    recent_ = saved_recent;
    run_block_ = saved_run;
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
    uint32_t p = phys(addr);
    if (!in_kseg01(addr) || !in_kseg01(uint32_t(addr + n - 1)) || n > kRamSize || p + n > kRamBase + kRamSize)
        return n == 0;
    std::memcpy(dev_.bus().ram.data() + (p - kRamBase), in, n);
    return true;
}

bool MipsBackend::set_breakpoint(uint32_t addr, bool on) {
    uint32_t p = phys(addr), w;
    if (!dbg_ || !in_kseg01(addr) || (addr & 3) || !code_word(addr, w)) return false;
    auto& bps = dbg_->breakpoints;
    auto it = std::find(bps.begin(), bps.end(), p);
    if (on && it == bps.end()) bps.push_back(p);
    if (!on && it != bps.end()) bps.erase(it);
    return true;
}

bool MipsBackend::set_watchpoint(uint32_t addr, uint32_t len, WatchKind kind, bool on) {
    uint32_t p = phys(addr);
    if (!dbg_ || !in_kseg01(addr) || len == 0 || len > kRamSize || p + len > kRamBase + kRamSize) return false;
    auto& ws = dbg_->watches;
    auto same = [&](const MipsDebugSession::Watch& w) { return w.begin == p && w.end == p + len && w.kind == kind; };
    auto it = std::find_if(ws.begin(), ws.end(), same);
    if (on && it == ws.end()) ws.push_back({p, p + len, kind});
    if (!on && it != ws.end()) ws.erase(it);
    return true;
}

}  // namespace sim
