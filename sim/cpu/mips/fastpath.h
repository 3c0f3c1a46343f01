// The Unicorn fast path (fastpath.cpp, built with PLOVER_UNICORN_FASTPATH): the emulator's own
// TLB fill, store and SFR access paths taken over, for speed and for the state probe's RAM
// watch. It exists for one Unicorn release only, the one below; cmake/unicorn_fastpath.cmake
// names the internals it takes over or calls and checks, at configure time, that the installed
// Unicorn is that release and has them all. With it, Unicorn is linked into the program from its
// static archive. Without it the backend uses Unicorn's public API alone: every SFR access goes
// through the MMIO callbacks, stores to RAM take the emulator's slow path, and the state probe
// compares the whole of RAM.
#pragma once
#include <cstdint>

#define PLOVER_UNICORN_FASTPATH_VERSION 0x020001FFu  // 2.0.1, the release (uc_version())

#ifndef PLOVER_UNICORN_FASTPATH
#define PLOVER_UNICORN_FASTPATH 0
#endif

namespace sim {

class MipsBackend;

namespace mips {

// Which RAM pages the CPU stores to while the state probe watches, found through the
// emulator's own store path: `saved` gets each page as it was before its first store.
struct RamWatch {
    static constexpr uint32_t kPage = 4096;
    static bool available();  // the emulator's store path can be watched at all
    void start();             // every RAM page clean again, none stored to yet
    void* cpu = nullptr;      // the emulator's CPU, as its TLB fill passes it
    uint8_t* ram = nullptr;
    uint8_t* saved = nullptr;
    uint32_t pages = 0;  // bit n: page n stored to since start()
    // TLB entries of RAM filled since start() (the only ones that can be dirty): bit n for
    // page n through KSEG0, bit 16 + n through KSEG1; `others` for any other address (start()
    // then drops the whole TLB).
    uint32_t filled = 0;
    bool others = true;  // nothing is known of the entries filled before the first run
    void filled_entry(uint32_t vaddr);
    bool watching = false, spoiled = false;
    bool usable = false;  // seen to work at start-up
};

namespace fastpath {

#if PLOVER_UNICORN_FASTPATH
// Around every emulator run on this thread: the backend whose SFR word accesses the fast path
// hands over directly, and the RAM watch its TLB fill and store path keep.
void enter(MipsBackend* backend, RamWatch* watch);
void leave();
// An emulator mapped or unmapped memory: what the fast path knows of mapped blocks is void.
void mapping_changed();
#else
inline void enter(MipsBackend*, RamWatch*) {}
inline void leave() {}
inline void mapping_changed() {}
#endif

}  // namespace fastpath
}  // namespace mips
}  // namespace sim
