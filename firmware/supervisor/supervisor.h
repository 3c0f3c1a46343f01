// The boot supervisor: main loop and boot states, file picker, load and program sequence,
// application region with its checksum and hand-off.
#pragma once
#include <stdint.h>

#include "MDD_File_System/FSIO.h"
#include "board/board.h"
#include "board/memory_map.h"

// Boot states.
inline constexpr uint32_t st_prompt = 0;
inline constexpr uint32_t st_title = 1;
inline constexpr uint32_t st_waitcard = 2;
inline constexpr uint32_t st_mount = 3;
inline constexpr uint32_t st_removecard = 4;
inline constexpr uint32_t st_listdraw = 5;
inline constexpr uint32_t st_listkeys = 6;
inline constexpr uint32_t st_confirm = 7;
inline constexpr uint32_t st_program = 8;
inline constexpr uint32_t st_error = 9;
inline constexpr uint32_t st_errorwait = 10;
inline constexpr uint32_t st_verify = 11;
inline constexpr uint32_t st_badsum = 12;
inline constexpr uint32_t st_startapp = 13;
inline constexpr uint32_t st_count = 14;

// Application region (physical addresses; the processor reads them at + 0x80000000).
// (board/memory_map.h: APP_BASE first byte, APP_END first byte after it, APP_SUMWORD the
// checksum word, APP_ENTRY the entry, APP_ID the identifier expected in the file, APP_IDADDR
// the record carrying it.)
using memory_map::APP_BASE;
using memory_map::APP_END;
using memory_map::APP_SUMWORD;
using memory_map::APP_ENTRY;
using memory_map::APP_ID;
using memory_map::APP_IDADDR;
inline constexpr uint32_t PAGE_SIZE = memory_map::FLASH_PAGE;
inline constexpr uint32_t ROW_SIZE = memory_map::FLASH_ROW;

// The processor's (KSEG0) address of a physical flash address, for reading it.
inline constexpr uint32_t kseg0(uint32_t phys) { return phys | 0x80000000u; }

// 32-bit sum of the image bytes 0x9D008000..0x9D03FFFB, each taken as a signed 8-bit value.
uint32_t appsum();
// The stored checksum word, read at 0x9D03FFFC.
inline uint32_t appsumword() { return board::flash_word(kseg0(APP_SUMWORD)); }

// The locals of main that the handlers below work on, kept together so that a handler takes
// them as one argument.
struct Boot {
    uint32_t state;
    uint32_t brsel, brscroll, brnfiles;  // highlighted file, first file shown, number of files
    SearchRec file;                      // the directory searches
    char loadname[13];                   // 8.3 name of the highlighted file, NUL-terminated
    alignas(4) uint8_t flashbuf[ROW_SIZE];  // one flash row image
};

// Handlers of the picker states (5, 6).
void listdraw(Boot& b);
void listkeys(Boot& b);

// LOAD on the picker: opens the file and checks its App ID record; ends in st_confirm or st_error.
void loadcheck(Boot& b);
// Handlers of states 7 and 8: PROGRAM (button 1) or EXIT (any other), and the programming run.
inline void confirm(Boot& b) {
    if (butpress) b.state = (butpress & BUT1) ? st_program : st_title;
}
void program(Boot& b);
