// Exceptions on the mips backend. Unicorn stops (or calls the interrupt hook) where the chip
// would vector, so the backend finds the instruction that raised the exception and enters the
// firmware's vector itself, setting the CP0 registers the way the M4K core does.
#include <unicorn/unicorn.h>

#include <cstring>
#include <vector>

#include "backend.h"
#include "decoder.h"
#include "emulator.h"

namespace sim {
namespace {

using mips::check;

constexpr uint32_t kBevVector = 0xBFC00380;    // general exceptions while Status.BEV is 1
constexpr uint32_t kDebugVector = 0xBFC00480;  // EJTAG debug exceptions
constexpr uint32_t kGeneralOffset = 0x180;     // general exceptions from EBase otherwise

// The emulator's (QEMU's) hidden-flags bits that hold a pending branch.
constexpr uint32_t kBranchFlags = 0x00803800u | 0x0007C000u;

constexpr uint32_t ST_EXL = 1u << 1, ST_BEV = 1u << 22;
constexpr uint32_t CAUSE_BD = 1u << 31, CAUSE_EXCCODE = 0x7Cu, CAUSE_EXCCODE_SHIFT = 2;
constexpr uint32_t EBASE_BASE = 0xFFFFF000u;

// MIPS exception codes (Cause.ExcCode).
enum : uint32_t {
    EXC_INT = 0, EXC_TLBL = 2, EXC_TLBS = 3, EXC_ADEL = 4, EXC_ADES = 5, EXC_IBE = 6, EXC_DBE = 7,
    EXC_SYS = 8, EXC_BP = 9, EXC_RI = 10, EXC_CPU = 11, EXC_OV = 12, EXC_TR = 13, EXC_FPE = 15,
    EXC_WATCH = 23, EXC_MCHECK = 24, EXC_CACHEERR = 30,
};

// The emulator's exception numbers (QEMU's MIPS EXCP_* values, as Unicorn 2 passes them to an
// interrupt hook), with the exception code each one is; kDebug marks EJTAG debug exceptions.
constexpr uint32_t kDebug = 0x100, kUnknown = 0x200;
uint32_t exccode_of(uint32_t intno) {
    switch (intno) {
        case 2: case 3: case 4: case 5: case 9: case 10: case 16: return kDebug;  // DSS DINT DDBL DDBS DFWATCH DIB DBp
        case 7: return EXC_MCHECK;
        case 8: return EXC_INT;
        case 11: case 24: return EXC_WATCH;
        case 12: return EXC_ADEL;
        case 13: return EXC_ADES;
        case 14: case 25: case 26: return EXC_TLBL;
        case 27: return EXC_TLBS;
        case 15: return EXC_IBE;
        case 17: return EXC_SYS;
        case 18: return EXC_BP;
        case 19: return EXC_CPU;
        case 20: return EXC_RI;
        case 21: return EXC_OV;
        case 22: return EXC_TR;
        case 23: return EXC_FPE;
        case 28: return EXC_DBE;
        case 32: return EXC_CACHEERR;
        default: return kUnknown;
    }
}

bool is_trap(const mips::Insn& in) { return in.check >= mips::Insn::Ge && in.check <= mips::Insn::Ne; }
bool is_overflowing_arith(const mips::Insn& in) { return in.check == mips::Insn::Add || in.check == mips::Insn::Sub; }

}  // namespace

void MipsBackend::on_interrupt(uint32_t intno) {
    uint32_t code = exccode_of(intno);
    pending_ = code == kDebug ? Pending::DebugException : Pending::Exception;
    pending_code_ = code == kUnknown || code == kDebug ? EXC_RI : code;
    pending_fetch_ = false;
    pending_addr_ = 0;
    uc_emu_stop(uc_);
}

void MipsBackend::on_invalid_access(int type, uint32_t addr) {
    pending_ = Pending::Exception;
    pending_fetch_ = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
    pending_code_ = pending_fetch_ ? EXC_IBE : EXC_DBE;
    pending_addr_ = addr;
}

// An emulator run that ended in an error the chip takes as an exception.
void MipsBackend::note_run_error(int err, uint32_t pc) {
    uc_err e = uc_err(err);
    switch (e) {
        case UC_ERR_OK: break;
        case UC_ERR_INSN_INVALID:
            pending_ = Pending::Exception;
            pending_code_ = EXC_RI;
            pending_fetch_ = false;
            break;
        case UC_ERR_READ_UNMAPPED: case UC_ERR_WRITE_UNMAPPED: case UC_ERR_FETCH_UNMAPPED:
        case UC_ERR_READ_PROT: case UC_ERR_WRITE_PROT: case UC_ERR_FETCH_PROT:
        case UC_ERR_READ_UNALIGNED: case UC_ERR_WRITE_UNALIGNED: case UC_ERR_FETCH_UNALIGNED:
            if (pending_ == Pending::None) {
                pending_ = Pending::Exception;
                pending_code_ = e == UC_ERR_READ_UNALIGNED  ? EXC_ADEL
                                : e == UC_ERR_WRITE_UNALIGNED ? EXC_ADES
                                : e == UC_ERR_FETCH_UNALIGNED ? EXC_ADEL
                                                              : EXC_DBE;
                pending_fetch_ = e == UC_ERR_FETCH_UNMAPPED || e == UC_ERR_FETCH_PROT || e == UC_ERR_FETCH_UNALIGNED;
                pending_addr_ = pc;
            }
            break;
        default: throw std::runtime_error(std::string("mips backend: emulation failed: ") + uc_strerror(e));
    }
}

void MipsBackend::enter_pending_exception() {
    if (pending_ == Pending::Exception)
        enter_exception(pending_code_, fault_pc());
    else if (pending_ == Pending::DebugException)
        enter_debug_exception(fault_pc());
    pending_ = Pending::None;
}

// The emulator does not say which instruction raised an exception, only the block it was in
// (from the block hook) and, for address errors, BadVAddr. The instruction is found from what
// it must have done, with the registers as they were just before it:
// - fetch errors: the fetched address;
// - reserved instruction, syscall, break, coprocessor unusable: they end their block, so the
//   block's last instruction;
// - address and bus errors of loads and stores: the first load or store of the block whose
//   address is the faulting one;
// - traps and overflows: the first trap whose condition holds, or the first signed add or
//   subtract that overflows.
// Anything else is placed at the start of the block.
uint32_t MipsBackend::fault_pc() {
    check(uc_context_save(uc_, ctx_), "save");
    uint32_t badvaddr = ctx_word(off_badvaddr_);
    uint32_t code = pending_code_;
    if (pending_fetch_) return pending_addr_;
    uint32_t begin = last_block_, end = last_block_ + last_block_size_;
    if (code == EXC_RI || code == EXC_SYS || code == EXC_BP || code == EXC_CPU) return end - 4;
    uint32_t r[32];
    for (unsigned i = 0; i < 32; i++) r[i] = gpr(i);
    for (uint32_t a = begin; a < end; a += 4) {
        uint32_t w;
        if (!code_word(a, w)) break;
        mips::Insn in = mips::decode(w, a);
        uint32_t ea = r[in.base] + uint32_t(in.offset);
        if ((code == EXC_ADEL || code == EXC_ADES) && in.memory && ea == badvaddr) return a;
        if (code == EXC_DBE && in.memory && phys(ea) == phys(pending_addr_)) return a;
        if (code == EXC_TR && is_trap(in) && mips::raises(in, r)) return a;
        if (code == EXC_OV && is_overflowing_arith(in) && mips::raises(in, r)) return a;
    }
    if (code == EXC_ADEL && (badvaddr & 3)) return badvaddr;  // a jump to a misaligned address
    return begin;
}

bool MipsBackend::in_delay_slot(uint32_t pc) const {
    uint32_t w;
    return code_word(pc - 4, w) && mips::decode(w, pc - 4).delayed;
}

void MipsBackend::enter_exception(uint32_t exccode, uint32_t pc) {
    bool bd = in_delay_slot(pc);
    uint32_t status;
    uc_reg_read(uc_, UC_MIPS_REG_CP0_STATUS, &status);
    check(uc_context_save(uc_, ctx_), "save");
    set_ctx_word(off_hflags_, ctx_word(off_hflags_) & ~kBranchFlags);
    uint32_t cause = ctx_word(off_cause_) & ~(CAUSE_EXCCODE);
    cause |= exccode << CAUSE_EXCCODE_SHIFT;
    if (!(status & ST_EXL)) {
        // A nested exception (EXL already set) leaves EPC and BD as they are.
        set_ctx_word(off_epc_, bd ? pc - 4 : pc);
        cause = bd ? (cause | CAUSE_BD) : (cause & ~CAUSE_BD);
    }
    set_ctx_word(off_cause_, cause);
    uint32_t ebase = ctx_word(off_ebase_);
    check(uc_context_restore(uc_, ctx_), "restore");
    status |= ST_EXL;
    uc_reg_write(uc_, UC_MIPS_REG_CP0_STATUS, &status);
    pc_ = (status & ST_BEV) ? kBevVector : (ebase & EBASE_BASE) + kGeneralOffset;
    exceptions_++;
    last_exccode_ = exccode;
    CpuException x;
    x.at = dev_.now();
    x.exccode = exccode;
    x.epc = pc;
    bool address = exccode == EXC_ADEL || exccode == EXC_ADES || exccode == EXC_TLBL || exccode == EXC_TLBS;
    if (address) x.badvaddr = ctx_word(off_badvaddr_);
    if (uint32_t w; code_word(pc, w)) x.instruction = w;
    last_exception_ = x;
}

void MipsBackend::enter_debug_exception(uint32_t pc) {
    check(uc_context_save(uc_, ctx_), "save");
    set_ctx_word(off_hflags_, ctx_word(off_hflags_) & ~kBranchFlags);
    check(uc_context_restore(uc_, ctx_), "restore");
    uint32_t t0;
    uc_reg_read(uc_, UC_MIPS_REG_8, &t0);
    uc_reg_write(uc_, UC_MIPS_REG_8, &pc);
    run_stub(mips::kStubSetDepc, 1);
    uc_reg_write(uc_, UC_MIPS_REG_8, &t0);
    pc_ = kDebugVector;
    exceptions_++;
}

// Finds where Unicorn's saved CPU context keeps EPC, Cause and EBase: the API reads and writes
// only a few CP0 registers, but exception entry has to set these. Each is written through the
// stub page with a marker value and found as the one word that changed to it.
void MipsBackend::locate_cp0() {
    std::vector<uint8_t> before(ctx_size_), after(ctx_size_);
    uint32_t t0 = 0x13572468, t1 = 0x00800300, t2 = 0x9D000000;
    check(uc_reg_write(uc_, UC_MIPS_REG_8, &t0), "t0");
    check(uc_reg_write(uc_, UC_MIPS_REG_9, &t1), "t1");
    check(uc_reg_write(uc_, UC_MIPS_REG_10, &t2), "t2");
    check(uc_context_save(uc_, ctx_), "save");
    std::memcpy(before.data(), ctx_, ctx_size_);
    run_stub(mips::kStubSetEpcCauseEbase, 3);
    check(uc_context_save(uc_, ctx_), "save");
    std::memcpy(after.data(), ctx_, ctx_size_);

    auto find = [&](auto match, const char* name) {
        size_t found = 0, hits = 0;
        for (size_t off = 0; off + 4 <= ctx_size_; off += 4) {
            uint32_t a, b;
            std::memcpy(&a, before.data() + off, 4);
            std::memcpy(&b, after.data() + off, 4);
            if (a != b && match(a, b)) {
                found = off;
                hits++;
            }
        }
        if (hits != 1)
            throw std::runtime_error(std::string("mips backend: cannot find CP0 ") + name +
                                     " in the emulator's CPU context");
        return found;
    };
    off_epc_ = find([&](uint32_t, uint32_t b) { return b == t0; }, "EPC");
    off_cause_ = find([&](uint32_t a, uint32_t b) { return (a ^ b) == t1; }, "Cause");
    off_ebase_ = find([&](uint32_t a, uint32_t b) { return (a & EBASE_BASE) == kKseg0 && (b & EBASE_BASE) == t2; },
                      "EBase");

    // BadVAddr cannot be written; an unaligned load from the stub sets it.
    uint32_t base = 0x1234;
    check(uc_reg_write(uc_, UC_MIPS_REG_9, &base), "t1");
    check(uc_context_save(uc_, ctx_), "save");
    std::memcpy(before.data(), ctx_, ctx_size_);
    uint64_t begin = mips::kStubVirt + mips::kStubUnaligned;
    uc_emu_start(uc_, begin, begin + 8, 0, 0);  // ends in the (unhooked) address error
    check(uc_context_save(uc_, ctx_), "save");
    std::memcpy(after.data(), ctx_, ctx_size_);
    off_badvaddr_ = find([&](uint32_t, uint32_t b) { return b == base + 1; }, "BadVAddr");

    // An exception in a delay slot leaves the branch pending in the emulator's hidden flags;
    // exception entry clears it, so that the vector's first instruction is not taken for a
    // delay slot. Where those flags are kept: the word that differs only in branch bits
    // between the fault above and the same fault in a delay slot.
    std::memcpy(before.data(), ctx_, ctx_size_);
    uint32_t target = mips::kStubVirt + mips::kStubStore;
    check(uc_context_restore(uc_, reset_ctx_), "restore reset state");
    check(uc_reg_write(uc_, UC_MIPS_REG_9, &base), "t1");
    check(uc_reg_write(uc_, UC_MIPS_REG_10, &target), "t2");
    begin = mips::kStubVirt + mips::kStubDelaySlot;
    uc_emu_start(uc_, begin, begin + 16, 0, 0);
    check(uc_context_save(uc_, ctx_), "save");
    std::memcpy(after.data(), ctx_, ctx_size_);
    off_hflags_ = find([&](uint32_t a, uint32_t b) { return ((a ^ b) & ~kBranchFlags) == 0 && (b & kBranchFlags) && !(a & kBranchFlags); },
                       "branch state");
    check(uc_context_restore(uc_, reset_ctx_), "restore reset state");
}

}  // namespace sim
