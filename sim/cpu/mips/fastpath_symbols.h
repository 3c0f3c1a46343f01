// The emulator internals that the Unicorn fast path (fastpath.cpp) takes over or calls, and
// the one Unicorn release they are known for. None of them is Unicorn API: QEMU renames and
// reshapes them between releases, so the fast path is built only for this exact release
// (cmake/unicorn_fastpath.cmake checks the library at configure time, the backend again as it
// starts) and every name must resolve.
#pragma once

#define PLOVER_UNICORN_FASTPATH_VERSION 0x020001FFu  // 2.0.1, the release (uc_version())

#define PLOVER_UNICORN_FASTPATH_SYMBOLS(X) \
    X(tlb_set_page_mipsel)                 \
    X(tlb_set_dirty_mipsel)                \
    X(tlb_flush_mipsel)                    \
    X(tlb_flush_page_mipsel)               \
    X(page_collection_lock_mipsel)         \
    X(memory_mapping)                      \
    X(helper_le_ldul_mmu_mipsel)           \
    X(helper_le_stl_mmu_mipsel)
