#include "mips.h"

#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "image.h"
#include "mips_debug.h"

namespace sim {
// What the emulator's TLB and store paths, taken over below, need of the backend whose
// emulation runs on this thread (see RamWatch in mips.h).
thread_local RamWatch* g_watch = nullptr;
thread_local bool g_unseen_dirty = false;
thread_local MipsBackend* g_sfr_backend = nullptr;  // the backend whose emulation runs on this thread
std::atomic<uint64_t> g_map_generation{1};  // changes whenever an emulator maps or unmaps memory
}  // namespace sim

// Fast stores to RAM. Unicorn 2.0 leaves out the emulator's dirty-memory tracking, so every
// writable page it maps stays "may hold translated code" for ever: each store to RAM takes the
// slow path through the translated-code index (two allocations and a tree walk, some 100 ns,
// against 2 ns for a load). RAM here is never executable (it is mapped without UC_PROT_EXEC; a
// fetch from it is a bus error), so no code is ever translated from it and its stores need no
// such check. The emulator's TLB fill for the MIPS target is taken over here: it fills the entry
// as before and, for a RAM page, marks it dirty at once, so that stores to it stay on the fast
// path. Code in flash and boot flash keeps the check (the CPU cannot store there anyway).
//
// The same slow path tells which RAM pages a stretch of code stores to: while the state probe
// watches (RamWatch), RAM entries stay clean, and the first store to each page goes through
// page_collection_lock, also taken over here, which keeps a copy of the page as it was before
// the store and then lets the page's later stores take the fast path again.
#if UC_API_MAJOR == 2 && UC_API_MINOR == 0
extern "C" {
void tlb_set_dirty_mipsel(void* cpu, uint32_t vaddr);
__attribute__((visibility("default"))) void tlb_set_page_mipsel(void* cpu, uint32_t vaddr, uint64_t paddr, int prot,
                                                                int mmu_idx, uint32_t size) {
    using Fill = void (*)(void*, uint32_t, uint64_t, int, int, uint32_t);
    static const Fill fill = reinterpret_cast<Fill>(dlsym(RTLD_NEXT, "tlb_set_page_mipsel"));
    if (!fill) std::abort();
    fill(cpu, vaddr, paddr, prot, mmu_idx, size);
    constexpr int kPageWrite = 2;  // QEMU's PAGE_WRITE
    if (!(prot & kPageWrite) || paddr >= sim::kRamBase + sim::kRamSize) return;
    sim::RamWatch* w = sim::g_watch;
    if (w) {
        w->cpu = cpu;
        w->filled_entry(vaddr);
    }
    if (!w || !w->watching) {
        tlb_set_dirty_mipsel(cpu, vaddr);
        if (!w) sim::g_unseen_dirty = true;  // filled outside a run: every watch cleans the whole TLB
    }
}

// Called on a store to a clean page with the store's range of RAM offsets (RAM is the first
// block mapped: its offsets are its physical addresses; the backend checks that at start).
__attribute__((visibility("default"))) void* page_collection_lock_mipsel(void* uc, uint64_t start, uint64_t end) {
    using Lock = void* (*)(void*, uint64_t, uint64_t);
    static const Lock lock = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "page_collection_lock_mipsel"));
    if (!lock) std::abort();
    sim::RamWatch* w = sim::g_watch;
    if (w && w->cpu) {
        if (start < end && end <= sim::kRamSize) {
            for (uint64_t page = start / sim::RamWatch::kPage; page <= (end - 1) / sim::RamWatch::kPage; page++) {
                uint32_t base = uint32_t(page * sim::RamWatch::kPage);
                if (w->watching && !(w->pages >> page & 1)) {
                    std::memcpy(w->saved + base, w->ram + base, sim::RamWatch::kPage);
                    w->pages |= 1u << page;
                }
                tlb_set_dirty_mipsel(w->cpu, 0x80000000u | base);
                tlb_set_dirty_mipsel(w->cpu, 0xA0000000u | base);
            }
        } else if (w->watching) {
            w->spoiled = true;  // a store somewhere else: nothing can be said
        }
    }
    return lock(uc, start, end);
}

// Every load or store that leaves the fast path (each SFR access) looks up the mapped block
// of its address: a search of the sorted blocks, as long as the rest of the access. Blocks are
// mapped only as a backend starts and unmapped only as it ends, so the answers are kept per
// page until a backend starts or ends (the generation below).
__attribute__((visibility("default"))) void* memory_mapping(void* uc, uint64_t address) {
    using Find = void* (*)(void*, uint64_t);
    static const Find find = reinterpret_cast<Find>(dlsym(RTLD_NEXT, "memory_mapping"));
    if (!find) std::abort();
    struct Known {
        const void* uc;
        uint64_t page;
        uint64_t generation;
        void* block;
    };
    static thread_local Known known[16] = {};
    uint64_t page = address / sim::RamWatch::kPage;
    uint64_t gen = sim::g_map_generation.load(std::memory_order_relaxed);
    Known& k = known[page % 16];
    if (k.uc == uc && k.page == page && k.generation == gen && k.block) return k.block;
    void* block = find(uc, address);
    k = Known{uc, page, gen, block};
    return block;
}

// Word accesses to the SFR page. The emulator takes each one through its slow path (TLB
// refill check, its hooks, the memory region's dispatch) before it reaches the backend. In
// kernel mode a KSEG1 address is its physical address plus 0xA0000000, without the TLB, so an
// aligned word access there goes to the backend at once; anything else takes the usual path.
// (`oi` holds the access's MMU mode in its low 4 bits: 0 kernel, 3 kernel with Status.ERL.)
static inline bool sfr_word(uint32_t addr, uint32_t oi) {
    uint32_t mmu = oi & 15;
    return sim::g_sfr_backend && (mmu == 0 || mmu == 3) && !(addr & 3) && addr - (0xA0000000u | sim::kSfrBase) < sim::kSfrSize;
}
__attribute__((visibility("default"))) uint64_t helper_le_ldul_mmu_mipsel(void* env, uint32_t addr, uint32_t oi,
                                                                         uintptr_t retaddr) {
    using Load = uint64_t (*)(void*, uint32_t, uint32_t, uintptr_t);
    static const Load load = reinterpret_cast<Load>(dlsym(RTLD_NEXT, "helper_le_ldul_mmu_mipsel"));
    if (sfr_word(addr, oi)) return sim::g_sfr_backend->on_sfr_read(addr - (0xA0000000u | sim::kSfrBase), 4);
    if (!load) std::abort();
    return load(env, addr, oi, retaddr);
}
__attribute__((visibility("default"))) void helper_le_stl_mmu_mipsel(void* env, uint32_t addr, uint32_t val, uint32_t oi,
                                                                    uintptr_t retaddr) {
    using Store = void (*)(void*, uint32_t, uint32_t, uint32_t, uintptr_t);
    static const Store store = reinterpret_cast<Store>(dlsym(RTLD_NEXT, "helper_le_stl_mmu_mipsel"));
    if (sfr_word(addr, oi)) return sim::g_sfr_backend->on_sfr_write(addr - (0xA0000000u | sim::kSfrBase), 4, val);
    if (!store) std::abort();
    store(env, addr, val, oi, retaddr);
}

void tlb_flush_mipsel(void* cpu);
void tlb_flush_page_mipsel(void* cpu, uint32_t vaddr);
}
namespace sim {
bool RamWatch::available() { return true; }
void RamWatch::filled_entry(uint32_t vaddr) {
    uint32_t seg = vaddr & 0xE0000000u, off = vaddr & 0x1FFFFFFFu;
    if ((seg == 0x80000000u || seg == 0xA0000000u) && off < kRamSize)
        filled |= 1u << (off / kPage + (seg == 0xA0000000u ? 16 : 0));
    else
        others = true;
}
// Cleaning the whole TLB walks every entry of every MMU mode; the few RAM entries filled since
// the last start are dropped instead (the next access fills them again, clean while watching).
// So no RAM entry outlives a start, and every one present was filled, and seen, since the last.
void RamWatch::start() {
    static_assert(kRamSize / kPage <= 16);
    pages = 0;
    spoiled = false;
    watching = true;
    if (others || g_unseen_dirty) {
        // Entries of unknown origin: all go, so that every RAM entry from now on is one filled
        // (and seen) since this start. (Cleaning them in place would leave entries that a later
        // store makes dirty unseen.)
        tlb_flush_mipsel(cpu);
        g_unseen_dirty = false;
    } else {
        for (uint32_t d = filled; d; d &= d - 1) {
            unsigned bit = unsigned(__builtin_ctz(d));
            uint32_t seg = bit < 16 ? 0x80000000u : 0xA0000000u;
            tlb_flush_page_mipsel(cpu, seg | (bit % 16) * kPage);
        }
    }
    filled = 0;
    others = false;
}
}  // namespace sim
#else
namespace sim {
bool RamWatch::available() { return false; }
void RamWatch::start() {}
}  // namespace sim
#endif

namespace sim {
namespace {

constexpr uint32_t kResetVector = 0xBFC00000;
constexpr uint32_t kBevVector = 0xBFC00380;
constexpr uint32_t kDebugVector = 0xBFC00480;
constexpr uint32_t kAppEntry = 0x9D009000;
constexpr uint32_t kAppBegin = 0x1D008000, kAppEnd = 0x1D040000;  // physical
constexpr uint32_t kPage = 0x1000;

// The backend's own instructions (MipsBackend::kStubBase). The page can only be executed (a
// data access to it is a bus error like any other unmapped address).
constexpr uint32_t kStub[] = {
    0x40887000,  // 0x00 mtc0 $t0, $14      EPC
    0x40896800,  // 0x04 mtc0 $t1, $13      Cause
    0x408A7801,  // 0x08 mtc0 $t2, $15, 1   EBase
    0x00000000,  // 0x0C nop
    0x4088C000,  // 0x10 mtc0 $t0, $24      DEPC
    0x00000000,  // 0x14 nop
    0x00000000,  // 0x18 nop
    0x00000000,  // 0x1C nop
    0x8D280001,  // 0x20 lw $t0, 1($t1)     an unaligned load, to find where BadVAddr is kept
    0x00000000,  // 0x24 nop
    0x01400008,  // 0x28 jr $t2             the same in a delay slot, to find the branch state
    0x8D280001,  // 0x2C lw $t0, 1($t1)
    0xAD280000,  // 0x30 sw $t0, 0($t1)     a store to RAM, to check the RAM watch
};
constexpr uint32_t kStubSetEpcCauseEbase = 0x00, kStubSetDepc = 0x10, kStubUnaligned = 0x20, kStubDelaySlot = 0x28;
constexpr uint32_t kStubStore = 0x30;

// The emulator's (QEMU's) hidden-flags bits that hold a pending branch.
constexpr uint32_t kBranchFlags = 0x00803800u | 0x0007C000u;

constexpr uint32_t ST_EXL = 1u << 1, ST_BEV = 1u << 22;
constexpr uint32_t CAUSE_BD = 1u << 31, CAUSE_EXCCODE = 0x7Cu;
constexpr uint64_t kNoEnd = 0xFFFFFFFFu;  // odd: never the start of a block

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

// Whether the word is a branch or jump, whose next instruction is its delay slot.
bool is_branch(uint32_t w) {
    uint32_t op = w >> 26;
    if (op == 0) {
        uint32_t funct = w & 0x3F;
        return funct == 0x08 || funct == 0x09;  // jr, jalr
    }
    if (op == 1) {
        uint32_t rt = (w >> 16) & 0x1F;
        return rt <= 0x03 || (rt >= 0x10 && rt <= 0x13);  // bltz bgez bltzl bgezl, -al forms
    }
    if (op >= 2 && op <= 7) return true;    // j jal beq bne blez bgtz
    if (op >= 20 && op <= 23) return true;  // beql bnel blezl bgtzl
    if (op == 0x11 || op == 0x12) return ((w >> 21) & 0x1F) == 0x08;  // bc1x, bc2x
    return false;
}

// One instruction as the pure-poll analysis sees it: what kind it is, the registers it reads
// and the one it writes (0: none; $zero never counts).
struct Insn {
    enum Kind { Alu, Load, Store, Branch, Other } kind = Other;
    uint32_t reads = 0;
    unsigned write = 0;
    uint32_t target = 0;  // of a branch
    bool always = false;  // an unconditional branch
};

Insn decode(uint32_t w, uint32_t pc) {
    uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31, sa = (w >> 6) & 31;
    uint32_t funct = w & 63;
    auto bit = [](uint32_t r) { return r ? 1u << r : 0u; };
    auto alu = [](uint32_t reads, unsigned write) { return Insn{Insn::Alu, reads, write}; };
    switch (op) {
        case 0x00:
            switch (funct) {
                case 0x00: case 0x03: if (rs == 0) return alu(bit(rt), rd); break;  // sll (nop), sra
                case 0x02: if (rs <= 1) return alu(bit(rt), rd); break;             // srl, rotr
                case 0x04: case 0x06: case 0x07: return alu(bit(rs) | bit(rt), rd);  // sllv srlv/rotrv srav
                case 0x0A: case 0x0B: return alu(bit(rs) | bit(rt) | bit(rd), rd);  // movz movn keep rd
                case 0x21: case 0x23: case 0x24: case 0x25: case 0x26: case 0x27: case 0x2A: case 0x2B:
                    return alu(bit(rs) | bit(rt), rd);  // addu subu and or xor nor slt sltu
            }
            break;
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x0E:  // addiu slti sltiu andi ori xori
            return alu(bit(rs), rt);
        case 0x0F: return alu(0, rt);  // lui
        case 0x1F:
            if (funct == 0x00) return alu(bit(rs), rt);           // ext
            if (funct == 0x04) return alu(bit(rs) | bit(rt), rt);  // ins
            if (funct == 0x20 && (sa == 0x02 || sa == 0x10 || sa == 0x18)) return alu(bit(rt), rd);  // wsbh seb seh
            break;
        case 0x20: case 0x21: case 0x23: case 0x24: case 0x25:  // lb lh lw lbu lhu
            return Insn{Insn::Load, bit(rs), rt};
        case 0x28: case 0x29: case 0x2B:  // sb sh sw
            return Insn{Insn::Store, bit(rs) | bit(rt), 0};
        case 0x04: case 0x05: case 0x06: case 0x07: case 0x01: {  // beq bne blez bgtz, bltz bgez
            if ((op == 0x06 || op == 0x07) && rt != 0) break;
            if (op == 0x01 && rt > 1) break;
            uint32_t reads = op == 0x04 || op == 0x05 ? bit(rs) | bit(rt) : bit(rs);
            bool always = op == 0x04 && rs == rt;  // b
            return Insn{Insn::Branch, reads, 0, pc + 4 + uint32_t(int32_t(int16_t(w & 0xFFFF)) * 4), always};
        }
        case 0x02:  // j
            return Insn{Insn::Branch, 0, 0, ((pc + 4) & 0xF0000000u) | ((w & 0x03FFFFFFu) << 2), true};
    }
    return Insn{};
}

// One iteration of a poll loop that starts at `head`, as the code shows it: the instructions
// from the head on, through branches that leave the loop when taken, up to the delay slot of
// the branch back to the head. `starts` gets the start of each translated block on the way
// (every branch and its delay slot end one).
struct PollLoop {
    std::vector<Insn> insns;
    std::vector<uint32_t> starts;
    std::vector<std::pair<unsigned, int32_t>> stores;  // (base register, offset)
};

// Whether the loop at `head` is pure: one load; otherwise plain arithmetic, branches and
// stores; nothing that traps or touches HI/LO or CP0; no register read before the iteration
// itself sets it unless the iteration never sets it. Each iteration then computes the same
// registers from the same loaded value and its loop-invariant inputs, and takes the same way.
// Stores need a base register the loop never sets, and the caller checks that they all go to
// the register page, where the device sees them (and keeps a poll only for watchdog clears).
template <class Code>
bool pure_poll_loop(Code code, uint32_t head, PollLoop& loop) {
    constexpr unsigned kMaxInsns = 24;
    loop = PollLoop{};
    loop.starts.push_back(head);
    uint32_t pc = head, written = 0;
    unsigned loads = 0;
    bool closed = false;
    auto add = [&](const Insn& in, uint32_t w) {
        if (in.kind == Insn::Load) loads++;
        if (in.kind == Insn::Store) loop.stores.emplace_back((w >> 21) & 31, int32_t(int16_t(w & 0xFFFF)));
        if (in.write) written |= 1u << in.write;
        loop.insns.push_back(in);
    };
    while (!closed) {
        uint32_t w, slot;
        if (loop.insns.size() + 2 > kMaxInsns || !code(pc, w)) return false;
        Insn in = decode(w, pc);
        if (in.kind == Insn::Other) return false;
        if (in.kind != Insn::Branch) {
            add(in, w);
            pc += 4;
            continue;
        }
        if (!code(pc + 4, slot)) return false;
        Insn ds = decode(slot, pc + 4);
        if (ds.kind != Insn::Alu && ds.kind != Insn::Store) return false;
        add(in, w);
        add(ds, slot);
        if (in.target == head) {
            closed = true;  // taken (always, or while it stays in the loop): the next iteration
        } else {
            if (in.always) return false;
            pc += 8;  // not taken stays in the loop
            loop.starts.push_back(pc);
        }
    }
    if (loads != 1) return false;
    for (auto [base, off] : loop.stores)
        if (base == 0 || (written >> base) & 1) return false;
    uint32_t defined = 0;
    for (const Insn& in : loop.insns) {
        if (in.reads & written & ~defined) return false;  // carried over from the last iteration
        if (in.write) defined |= 1u << in.write;
    }
    return true;
}

void check(uc_err e, const char* what) {
    if (e != UC_ERR_OK) throw std::runtime_error(std::string("mips backend: ") + what + ": " + uc_strerror(e));
}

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
        check(uc_mem_map(uc_, kStubBase, kPage, UC_PROT_EXEC), "map stub page");
        check(uc_mem_write(uc_, kStubBase, kStub, sizeof kStub), "write stub page");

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
        g_map_generation++;
        throw;
    }
    alive_ = std::make_shared<MipsBackend*>(this);
    dev_.add_flash_listener([alive = alive_](uint32_t a, uint32_t n) {
        if (*alive) (*alive)->on_flash_changed(a, n);
    });

    dev_.set_state_probe(this);
    g_map_generation++;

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
    g_map_generation++;  // the answers kept of this emulator's mapped blocks are void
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
    run_stub(kStubSetEpcCauseEbase, 3);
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
    off_ebase_ = find([&](uint32_t a, uint32_t b) { return (a & 0xFFFFF000) == 0x80000000 && (b & 0xFFFFF000) == t2; },
                      "EBase");

    // BadVAddr cannot be written; an unaligned load from the stub sets it.
    uint32_t base = 0x1234;
    check(uc_reg_write(uc_, UC_MIPS_REG_9, &base), "t1");
    check(uc_context_save(uc_, ctx_), "save");
    std::memcpy(before.data(), ctx_, ctx_size_);
    uint64_t begin = kStubVirt + kStubUnaligned;
    uc_emu_start(uc_, begin, begin + 8, 0, 0);  // ends in the (unhooked) address error
    check(uc_context_save(uc_, ctx_), "save");
    std::memcpy(after.data(), ctx_, ctx_size_);
    off_badvaddr_ = find([&](uint32_t, uint32_t b) { return b == base + 1; }, "BadVAddr");

    // An exception in a delay slot leaves the branch pending in the emulator's hidden flags;
    // exception entry clears it, so that the vector's first instruction is not taken for a
    // delay slot. Where those flags are kept: the word that differs only in branch bits
    // between the fault above and the same fault in a delay slot.
    std::memcpy(before.data(), ctx_, ctx_size_);
    uint32_t target = kStubVirt + 0x30;
    check(uc_context_restore(uc_, reset_ctx_), "restore reset state");
    check(uc_reg_write(uc_, UC_MIPS_REG_9, &base), "t1");
    check(uc_reg_write(uc_, UC_MIPS_REG_10, &target), "t2");
    begin = kStubVirt + kStubDelaySlot;
    uc_emu_start(uc_, begin, begin + 16, 0, 0);
    check(uc_context_save(uc_, ctx_), "save");
    std::memcpy(after.data(), ctx_, ctx_size_);
    off_hflags_ = find([&](uint32_t a, uint32_t b) { return ((a ^ b) & ~kBranchFlags) == 0 && (b & kBranchFlags) && !(a & kBranchFlags); },
                       "branch state");
    check(uc_context_restore(uc_, reset_ctx_), "restore reset state");
}

void MipsBackend::run_stub(uint32_t offset, uint32_t count) {
    uint64_t begin = kStubVirt + offset;
    g_watch = &watch_;
    uc_err e = uc_emu_start(uc_, begin, begin + 4 * count, 0, 0);
    g_watch = nullptr;
    check(e, "stub");
}

// The state probe watches RAM through the emulator's store path only if a store from the
// stub is seen there, in the page it went to.
void MipsBackend::check_ram_watch() {
    Bus& bus = dev_.bus();
    watch_.ram = bus.ram.data();
    watch_.saved = noted_ram_.data();
    if (!RamWatch::available()) return;
    constexpr uint32_t kAt = 0x1230;
    uint32_t t0 = 0x5AA5C33C, t1 = 0x80000000u | kAt, old;
    std::memcpy(&old, bus.ram.data() + kAt, 4);
    check(uc_reg_write(uc_, UC_MIPS_REG_8, &t0), "t0");
    check(uc_reg_write(uc_, UC_MIPS_REG_9, &t1), "t1");
    watch_.watching = true;  // the stub's TLB entries are new: they start clean
    watch_.pages = 0;
    run_stub(kStubStore, 1);
    uint32_t stored;
    std::memcpy(&stored, bus.ram.data() + kAt, 4);
    uint32_t saved;
    std::memcpy(&saved, noted_ram_.data() + kAt, 4);
    // (The emulator drops the code at the stop address as a run starts: not a store.)
    watch_.usable = watch_.cpu && stored == t0 && saved == old && watch_.pages == 1u << (kAt / RamWatch::kPage);
    watch_.watching = false;
    std::memcpy(bus.ram.data() + kAt, &old, 4);
    check(uc_context_restore(uc_, reset_ctx_), "restore reset state");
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
        check(uc_ctl_remove_cache(uc_, uint64_t(0x80000000u | kBootBase), uint64_t(0x80000000u | (kBootBase + kPage))),
              "drop boot code");
    }
    pc_ = kResetVector;
    last_block_ = kResetVector;
    pending_ = Pending::None;
}

void MipsBackend::forget_pure_blocks() {
    pure_blocks_.clear();
    pure_key_ = ~0ull;
    pure_ = nullptr;
}

uint32_t MipsBackend::gpr(unsigned n) const {
    uint32_t v = 0;
    if (n > 0 && n < 32) uc_reg_read(uc_, UC_MIPS_REG_0 + int(n), &v);
    return v;
}

void MipsBackend::on_block(uint32_t addr, uint32_t size) {
    uint32_t n = size ? size / 4 : 1;
    if (dbg_ && !debug_block(addr, size, n)) return;  // a breakpoint: the block does not run
    instructions_ += n;
    if (addr == kAppEntry) {
        uint32_t from = phys(last_block_);
        if (from < kAppBegin || from >= kAppEnd) dev_.note_call(kAppEntry);
    }
    last_block_ = addr;
    last_block_size_ = n * 4;
    uint64_t key = uint64_t(addr) << 32 | size;
    recent_pos_ = (recent_pos_ + 1) % recent_.size();
    recent_[recent_pos_] = addr;
    run_block_ = key;
    dev_.advance(n * costs_.instruction);
    // The code about to run may come from flash that has just changed: stop, drop it, go on.
    if (dev_.cpu_must_stop() || !changed_flash_.empty()) uc_emu_stop(uc_);
}

uint32_t MipsBackend::on_sfr_read(uint32_t offset, unsigned size) {
    if (dev_.pending_reset()) return 0;  // the chip is already resetting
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

// Inside a register access the emulator has every general-purpose register up to date. The
// PC is the same at every iteration of a loop at the same access, so it is left out.
void MipsBackend::read_state_regs(std::array<uint32_t, 34>& r) const {
    static int ids[] = {
        UC_MIPS_REG_1,  UC_MIPS_REG_2,  UC_MIPS_REG_3,  UC_MIPS_REG_4,  UC_MIPS_REG_5,  UC_MIPS_REG_6,
        UC_MIPS_REG_7,  UC_MIPS_REG_8,  UC_MIPS_REG_9,  UC_MIPS_REG_10, UC_MIPS_REG_11, UC_MIPS_REG_12,
        UC_MIPS_REG_13, UC_MIPS_REG_14, UC_MIPS_REG_15, UC_MIPS_REG_16, UC_MIPS_REG_17, UC_MIPS_REG_18,
        UC_MIPS_REG_19, UC_MIPS_REG_20, UC_MIPS_REG_21, UC_MIPS_REG_22, UC_MIPS_REG_23, UC_MIPS_REG_24,
        UC_MIPS_REG_25, UC_MIPS_REG_26, UC_MIPS_REG_27, UC_MIPS_REG_28, UC_MIPS_REG_29, UC_MIPS_REG_30,
        UC_MIPS_REG_31, UC_MIPS_REG_HI, UC_MIPS_REG_LO, UC_MIPS_REG_CP0_STATUS,
    };
    static_assert(sizeof ids / sizeof ids[0] == 34);
    void* out[34];
    for (size_t i = 0; i < r.size(); i++) {
        r[i] = 0;
        out[i] = &r[i];
    }
    uc_reg_read_batch(uc_, ids, out, 34);
}

// With the RAM watch, only the pages stored to in between are compared (with their copies
// from before the first store); without it, the whole of RAM.
void MipsBackend::note_state() {
    read_state_regs(noted_regs_);
    if (watch_.usable && watch_.cpu)
        watch_.start();
    else
        std::memcpy(noted_ram_.data(), dev_.bus().ram.data(), kRamSize);
}

bool MipsBackend::same_state() const {
    std::array<uint32_t, 34> r;
    read_state_regs(r);
    const uint8_t* ram = dev_.bus().ram.data();
    if (!watch_.usable || !watch_.cpu) return r == noted_regs_ && std::memcmp(noted_ram_.data(), ram, kRamSize) == 0;
    if (!watch_.watching || watch_.spoiled || r != noted_regs_) return false;
    for (uint32_t page = 0; page < kRamSize / RamWatch::kPage; page++) {
        uint32_t at = page * RamWatch::kPage;
        if ((watch_.pages >> page & 1) && std::memcmp(noted_ram_.data() + at, ram + at, RamWatch::kPage) != 0)
            return false;
    }
    return true;
}

// The register read under way comes from the current block. In its second consecutive run
// at least (so that the last read was its own, one iteration ago), a pure poll loop.
bool MipsBackend::pure_poll(Cycle period, uint32_t kicks) const {
    if (run_block_ != pure_key_) {
        pure_key_ = run_block_;
        auto it = pure_blocks_.find(pure_key_);
        if (it == pure_blocks_.end()) {
            PureBlock b;
            PollLoop loop;
            b.pure = pure_poll_loop([&](uint32_t a, uint32_t& w) { return code_word(a, w); }, last_block_, loop) &&
                     loop.starts.size() < recent_.size();
            b.period = loop.insns.size() * costs_.instruction + (1 + loop.stores.size()) * costs_.sfr_access;
            b.starts = loop.starts;
            b.stores = loop.stores;
            it = pure_blocks_.emplace(pure_key_, std::move(b)).first;
        }
        pure_ = &it->second;
    }
    if (!pure_->pure || period != pure_->period || recent(1) == kNoBlock) return false;
    // Either the blocks that ran before this one are the loop's, in order (the last register
    // read was this loop's own, one iteration ago), or the loop stores nothing and the time
    // since the last read, with no watchdog clear, is what its iterations take anyway.
    size_t k = pure_->starts.size();
    bool again = true;
    for (size_t i = 0; i < k && again; i++) again = recent(k - i) == pure_->starts[i];
    if (!again && !(pure_->stores.empty() && kicks == 0)) return false;
    for (auto [base, off] : pure_->stores) {
        uint32_t a = phys(gpr(base) + uint32_t(off));
        if (a < kSfrBase || a >= kSfrBase + kSfrSize) return false;
    }
    return true;
}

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

void MipsBackend::on_flash_changed(uint32_t phys_addr, uint32_t len) {
    if (len == 0) return;
    changed_flash_.emplace_back(phys_addr, len);  // the next block boundary stops the emulation
}

void MipsBackend::apply_flash_changes() {
    if (!changed_flash_.empty()) forget_pure_blocks();
    for (auto [a, n] : changed_flash_) {
        if (a < kBootBase + kPage && a + n > kBootBase) sync_boot_copy();
        uint64_t begin = 0x80000000u | (a & ~(kPage - 1));
        uint64_t end = 0x80000000u | ((a + n + kPage - 1) & ~(kPage - 1));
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
        uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, funct = w & 63;
        int32_t imm = int16_t(w & 0xFFFF);
        bool mem = (op >= 0x20 && op <= 0x2E && op != 0x27 && op != 0x2C && op != 0x2D) || op == 0x30 || op == 0x38;
        uint32_t ea = r[rs] + uint32_t(imm);
        if ((code == EXC_ADEL || code == EXC_ADES) && mem && ea == badvaddr) return a;
        if (code == EXC_DBE && mem && phys(ea) == phys(pending_addr_)) return a;
        if (code == EXC_TR) {
            int32_t s = int32_t(r[rs]), t = int32_t(r[rt]);
            if (op == 0 && funct >= 0x30 && funct <= 0x36) {
                bool hit = funct == 0x30 ? s >= t : funct == 0x31 ? r[rs] >= r[rt] : funct == 0x32 ? s < t
                         : funct == 0x33 ? r[rs] < r[rt] : funct == 0x34 ? s == t : funct == 0x36 ? s != t : false;
                if (hit) return a;
            }
            if (op == 1 && rt >= 0x08 && rt <= 0x0E) {
                uint32_t u = uint32_t(imm);
                bool hit = rt == 0x08 ? s >= imm : rt == 0x09 ? r[rs] >= u : rt == 0x0A ? s < imm
                         : rt == 0x0B ? r[rs] < u : rt == 0x0C ? s == imm : rt == 0x0E ? s != imm : false;
                if (hit) return a;
            }
        }
        if (code == EXC_OV) {
            int64_t s = int32_t(r[rs]), t = int32_t(r[rt]);
            int64_t v = op == 0 && funct == 0x20 ? s + t : op == 0 && funct == 0x22 ? s - t : op == 0x08 ? s + imm : 0;
            bool arith = (op == 0 && (funct == 0x20 || funct == 0x22)) || op == 0x08;
            if (arith && (v > INT32_MAX || v < INT32_MIN)) return a;
        }
    }
    if (code == EXC_ADEL && (badvaddr & 3)) return badvaddr;  // a jump to a misaligned address
    return begin;
}

bool MipsBackend::in_delay_slot(uint32_t pc) const {
    uint32_t w;
    return code_word(pc - 4, w) && is_branch(w);
}

void MipsBackend::enter_exception(uint32_t exccode, uint32_t pc) {
    bool bd = in_delay_slot(pc);
    uint32_t status;
    uc_reg_read(uc_, UC_MIPS_REG_CP0_STATUS, &status);
    check(uc_context_save(uc_, ctx_), "save");
    set_ctx_word(off_hflags_, ctx_word(off_hflags_) & ~kBranchFlags);
    uint32_t cause = ctx_word(off_cause_) & ~(CAUSE_EXCCODE);
    cause |= exccode << 2;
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
    pc_ = (status & ST_BEV) ? kBevVector : (ebase & 0xFFFFF000u) + 0x180;
    exceptions_++;
    last_exccode_ = exccode;
}

void MipsBackend::enter_debug_exception(uint32_t pc) {
    check(uc_context_save(uc_, ctx_), "save");
    set_ctx_word(off_hflags_, ctx_word(off_hflags_) & ~kBranchFlags);
    check(uc_context_restore(uc_, ctx_), "restore");
    uint32_t t0;
    uc_reg_read(uc_, UC_MIPS_REG_8, &t0);
    uc_reg_write(uc_, UC_MIPS_REG_8, &pc);
    run_stub(kStubSetDepc, 1);
    uc_reg_write(uc_, UC_MIPS_REG_8, &t0);
    pc_ = kDebugVector;
    exceptions_++;
}

void MipsBackend::run_until(Cycle t) {
    dev_.set_pause_at(t);
    while (dev_.now() < t) {
        if (!dev_.powered()) {
            dev_.pass_time_switched_off(t);
            continue;
        }
        if (dev_.take_reset()) reset_cpu();
        apply_flash_changes();
        if (pending_ == Pending::Exception)
            enter_exception(pending_code_, fault_pc());
        else if (pending_ == Pending::DebugException)
            enter_debug_exception(fault_pc());
        if (agent_) debug_turn(pending_ == Pending::Exception, pending_code_);
        pending_ = Pending::None;

        run_block_ = ~0ull;
        recent_.fill(kNoBlock);
        recent_pos_ = 0;
        g_watch = &watch_;
        g_sfr_backend = this;
        uc_err e = uc_emu_start(uc_, pc_, kNoEnd, 0, dbg_ ? debug_count() : 0);
        g_sfr_backend = nullptr;
        g_watch = nullptr;
        watch_.watching = false;  // a comparison spans one run at most
        uint32_t pc;
        uc_reg_read(uc_, UC_MIPS_REG_PC, &pc);
        if (pending_ == Pending::None) pc_ = pc;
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
        // A reset that struck meanwhile wins over an exception of the old run.
        if (dev_.pending_reset()) pending_ = Pending::None;
        if (dbg_) after_debug_run();
    }
    dev_.set_pause_at(kNever);
}

}  // namespace sim
