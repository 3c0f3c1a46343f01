// The PIC32MX170F256D's memory map as this system uses it, and the application region: the one
// place these addresses are written, for the firmware, the virtual device and the tools alike.
// Addresses are physical unless the name says otherwise; the processor reaches physical address
// P at KSEG0 + P (cached) and KSEG1 + P (uncached).
#pragma once
#include <stdint.h>

namespace memory_map {

inline constexpr uint32_t KSEG0 = 0x80000000;
inline constexpr uint32_t KSEG1 = 0xA0000000;
inline constexpr uint32_t PHYSICAL_MASK = 0x1FFFFFFF;  // a KSEG0/KSEG1 address to its physical one

inline constexpr uint32_t RAM_BASE = 0x00000000, RAM_SIZE = 64 * 1024;
inline constexpr uint32_t FLASH_BASE = 0x1D000000, FLASH_SIZE = 256 * 1024;  // program flash
inline constexpr uint32_t BOOT_BASE = 0x1FC00000, BOOT_SIZE = 3 * 1024;      // boot flash
inline constexpr uint32_t SFR_BASE = 0x1F800000, SFR_SIZE = 0x100000;        // the register page

// The configuration words, the last 16 bytes of boot flash: DEVCFG3 first, DEVCFG0 last.
inline constexpr uint32_t DEVCFG3 = 0x1FC00BF0, DEVCFG2 = 0x1FC00BF4, DEVCFG1 = 0x1FC00BF8, DEVCFG0 = 0x1FC00BFC;

inline constexpr uint32_t RESET_VECTOR = 0xBFC00000;  // KSEG1

// Flash is erased a page and programmed a row at a time.
inline constexpr uint32_t FLASH_PAGE = 0x400;
inline constexpr uint32_t FLASH_ROW = 0x80;

// The application region: everything of program flash above the bootloader's 32 KB. Its last
// word holds the checksum the bootloader stores after programming; the application is entered
// at APP_ENTRY (KSEG0), called as void (*)().
inline constexpr uint32_t APP_BASE = 0x1D008000;     // first byte
inline constexpr uint32_t APP_END = 0x1D040000;      // first byte after it
inline constexpr uint32_t APP_SUMWORD = 0x1D03FFFC;  // the checksum word
inline constexpr uint32_t APP_ENTRY = 0x9D009000;    // KSEG0
inline constexpr uint32_t APP_ENTRY_PHYS = APP_ENTRY & PHYSICAL_MASK;
inline constexpr uint32_t APP_ID = 0x4842;           // the identifier an application carries
inline constexpr uint32_t APP_IDADDR = DEVCFG3;      // in the record that programs DEVCFG3

static_assert(APP_END == FLASH_BASE + FLASH_SIZE && APP_SUMWORD == APP_END - 4);

}  // namespace memory_map
