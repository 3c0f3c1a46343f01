// The Unicorn fast path: three of the emulator's internal paths taken over. Unicorn is linked
// in from its static archive with --wrap for each function taken over (sim/CMakeLists.txt), so
// that every call to `name` inside the library, also from the object that defines it, reaches
// `__wrap_name` here, and `__real_name` is the library's own.
#include "fastpath.h"

#include <unicorn/unicorn.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "backend.h"

static_assert((UC_API_MAJOR << 24 | UC_API_MINOR << 16 | UC_API_PATCH << 8 | UC_API_EXTRA) ==
                  PLOVER_UNICORN_FASTPATH_VERSION,
              "the Unicorn fast path is for another Unicorn release: configure with -DPLOVER_UNICORN_FASTPATH=OFF");

// The emulator's own functions, as this release has them.
extern "C" {
void __real_tlb_set_page_mipsel(void* cpu, uint32_t vaddr, uint64_t paddr, int prot, int mmu_idx, uint32_t size);
void* __real_page_collection_lock_mipsel(void* uc, uint64_t start, uint64_t end);
void* __real_memory_mapping(void* uc, uint64_t address);
uint64_t __real_helper_le_ldul_mmu_mipsel(void* env, uint32_t addr, uint32_t oi, uintptr_t retaddr);
void __real_helper_le_stl_mmu_mipsel(void* env, uint32_t addr, uint32_t val, uint32_t oi, uintptr_t retaddr);
void tlb_set_dirty_mipsel(void* cpu, uint32_t vaddr);
void tlb_flush_mipsel(void* cpu);
void tlb_flush_page_mipsel(void* cpu, uint32_t vaddr);
}

namespace sim::mips {
namespace {
// What the taken-over paths need of the backend whose emulation runs on this thread.
thread_local RamWatch* g_watch = nullptr;
thread_local bool g_unseen_dirty = false;
thread_local MipsBackend* g_sfr_backend = nullptr;
std::atomic<uint64_t> g_map_generation{1};  // changes whenever an emulator maps or unmaps memory
}  // namespace

void fastpath::enter(MipsBackend* backend, RamWatch* watch) {
    g_sfr_backend = backend;
    g_watch = watch;
}
void fastpath::leave() {
    g_sfr_backend = nullptr;
    g_watch = nullptr;
}
void fastpath::mapping_changed() { g_map_generation++; }

}  // namespace sim::mips

using sim::mips::g_watch;
using sim::mips::RamWatch;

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
extern "C" {
void __wrap_tlb_set_page_mipsel(void* cpu, uint32_t vaddr, uint64_t paddr, int prot, int mmu_idx, uint32_t size) {
    __real_tlb_set_page_mipsel(cpu, vaddr, paddr, prot, mmu_idx, size);
    constexpr int kPageWrite = 2;  // QEMU's PAGE_WRITE
    if (!(prot & kPageWrite) || paddr >= sim::kRamBase + sim::kRamSize) return;
    RamWatch* w = g_watch;
    if (w) {
        w->cpu = cpu;
        w->filled_entry(vaddr);
    }
    if (!w || !w->watching) {
        tlb_set_dirty_mipsel(cpu, vaddr);
        if (!w) sim::mips::g_unseen_dirty = true;  // filled outside a run: every watch cleans the whole TLB
    }
}

// Called on a store to a clean page with the store's range of RAM offsets (RAM is the first
// block mapped: its offsets are its physical addresses; the backend checks that at start).
void* __wrap_page_collection_lock_mipsel(void* uc, uint64_t start, uint64_t end) {
    RamWatch* w = g_watch;
    if (w && w->cpu) {
        if (start < end && end <= sim::kRamSize) {
            for (uint64_t page = start / RamWatch::kPage; page <= (end - 1) / RamWatch::kPage; page++) {
                uint32_t base = uint32_t(page * RamWatch::kPage);
                if (w->watching && !(w->pages >> page & 1)) {
                    std::memcpy(w->saved + base, w->ram + base, RamWatch::kPage);
                    w->pages |= 1u << page;
                }
                tlb_set_dirty_mipsel(w->cpu, sim::kKseg0 | base);
                tlb_set_dirty_mipsel(w->cpu, sim::kKseg1 | base);
            }
        } else if (w->watching) {
            w->spoiled = true;  // a store somewhere else: nothing can be said
        }
    }
    return __real_page_collection_lock_mipsel(uc, start, end);
}

// Every load or store that leaves the fast path (each SFR access) looks up the mapped block
// of its address: a search of the sorted blocks, as long as the rest of the access. Blocks are
// mapped only as a backend starts and unmapped only as it ends, so the answers are kept per
// page until a backend starts or ends (the generation).
void* __wrap_memory_mapping(void* uc, uint64_t address) {
    struct Known {
        const void* uc;
        uint64_t page;
        uint64_t generation;
        void* block;
    };
    static thread_local Known known[16] = {};
    uint64_t page = address / RamWatch::kPage;
    uint64_t gen = sim::mips::g_map_generation.load(std::memory_order_relaxed);
    Known& k = known[page % 16];
    if (k.uc == uc && k.page == page && k.generation == gen && k.block) return k.block;
    void* block = __real_memory_mapping(uc, address);
    k = Known{uc, page, gen, block};
    return block;
}

// Word accesses to the SFR page. The emulator takes each one through its slow path (TLB
// refill check, its hooks, the memory region's dispatch) before it reaches the backend. In
// kernel mode a KSEG1 address is its physical address plus 0xA0000000, without the TLB, so an
// aligned word access there goes to the backend at once; anything else takes the usual path.
// (`oi` holds the access's MMU mode in its low 4 bits: 0 kernel, 3 kernel with Status.ERL.)
namespace {
inline bool sfr_word(uint32_t addr, uint32_t oi) {
    uint32_t mmu = oi & 15;
    return sim::mips::g_sfr_backend && (mmu == 0 || mmu == 3) && !(addr & 3) &&
           addr - (sim::kKseg1 | sim::kSfrBase) < sim::kSfrSize;
}
}  // namespace
uint64_t __wrap_helper_le_ldul_mmu_mipsel(void* env, uint32_t addr, uint32_t oi, uintptr_t retaddr) {
    if (sfr_word(addr, oi)) return sim::mips::g_sfr_backend->on_sfr_read(addr - (sim::kKseg1 | sim::kSfrBase), 4);
    return __real_helper_le_ldul_mmu_mipsel(env, addr, oi, retaddr);
}
void __wrap_helper_le_stl_mmu_mipsel(void* env, uint32_t addr, uint32_t val, uint32_t oi, uintptr_t retaddr) {
    if (sfr_word(addr, oi)) return sim::mips::g_sfr_backend->on_sfr_write(addr - (sim::kKseg1 | sim::kSfrBase), 4, val);
    __real_helper_le_stl_mmu_mipsel(env, addr, val, oi, retaddr);
}
}  // extern "C"

namespace sim::mips {

bool RamWatch::available() { return true; }

void RamWatch::filled_entry(uint32_t vaddr) {
    uint32_t seg = vaddr & 0xE0000000u, off = phys(vaddr);
    if ((seg == kKseg0 || seg == kKseg1) && off < kRamSize)
        filled |= 1u << (off / kPage + (seg == kKseg1 ? 16 : 0));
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
            uint32_t seg = bit < 16 ? kKseg0 : kKseg1;
            tlb_flush_page_mipsel(cpu, seg | (bit % 16) * kPage);
        }
    }
    filled = 0;
    others = false;
}

}  // namespace sim::mips
