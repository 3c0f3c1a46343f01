// One operation of the flash (NVM) controller on program flash.
#pragma once
#include <stdint.h>

// Operation codes (NVMOP).
inline constexpr uint32_t NVMOP_NOP = 0;   // no operation: clears the error bits
inline constexpr uint32_t NVMOP_WORD = 1;  // NVMADDR = word address, NVMDATA = value
inline constexpr uint32_t NVMOP_ROW = 3;   // NVMADDR = row address, NVMSRCADDR = 128-byte RAM buffer
inline constexpr uint32_t NVMOP_PAGE = 4;  // NVMADDR = 1 KB page address

// Runs operation `op` on the addresses the caller loaded and returns once the controller has
// finished it, with WREN clear. Returns whether the controller reports it done without an
// error (neither WRERR nor LVDERR); after an error the bits are cleared again (a no-operation),
// so that the next call reports on its own operation. Whether the flash now holds what was
// meant is the caller's to read back. Interrupts must be off (they always are), so that the
// unlock writes and the start follow each other directly.
[[nodiscard]] bool do_flash(uint32_t op);
