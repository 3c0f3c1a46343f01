# Writes the kit's plover/regs.h, the register names for C and C++ applications, from the
# firmware's own table (firmware/board/regs.h): one source for every address and named bit.
#   cmake -DIN=<firmware/board/regs.h> -DOUT=<plover/regs.h> -P regs_header.cmake
cmake_minimum_required(VERSION 3.20)
file(READ ${IN} text)
# The named bits live beside the table, in board/bits.h.
get_filename_component(board_dir ${IN} DIRECTORY)
file(READ ${board_dir}/bits.h bits_text)
string(APPEND text "${bits_text}")
# (Lines of the table end in a backslash, which would join list items: matched in the text.)
string(REGEX MATCHALL "[XP]\\([A-Z0-9_]+, *0x[0-9A-Fa-f]+\\)" entries "${text}")
# (And a semicolon ends a list item: each is replaced by a mark first.)
string(REPLACE ";" "@SEMI@" marked "${text}")
string(REGEX MATCHALL "\ninline constexpr uint32_t [A-Z0-9_]+ = [^@\n]+@SEMI@[^\n]*" consts "${marked}")
set(regs "")
set(bits "")
set(count 0)
foreach(entry IN LISTS entries)
  string(REGEX MATCH "^([XP])\\(([A-Z0-9_]+), *(0x[0-9A-Fa-f]+)" _ "${entry}")
  set(kind ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_2})
  set(addr ${CMAKE_MATCH_3})
  string(APPEND regs "#define ${name} PLOVER_SFR(${addr}u)\n")
  if(kind STREQUAL "X")
    foreach(suffix CLR SET INV)
      string(APPEND regs "#define ${name}${suffix} PLOVER_SFR(${addr}u + PLOVER_SFR_${suffix})\n")
    endforeach()
  endif()
  math(EXPR count "${count} + 1")
endforeach()
foreach(c IN LISTS consts)
  string(REGEX MATCH "inline constexpr uint32_t ([A-Z0-9_]+) = ([^@]+)@SEMI@(.*)$" _ "${c}")
  set(name ${CMAKE_MATCH_1})
  set(value ${CMAKE_MATCH_2})
  string(STRIP "${CMAKE_MATCH_3}" note)
  if(note MATCHES "^// *(.*)$")
    set(note " /* ${CMAKE_MATCH_1} */")
  endif()
  string(REPLACE "@SEMI@" ";" note "${note}")
  string(APPEND bits "#define ${name} (${value})${note}\n")
endforeach()
if(count LESS 40)
  message(FATAL_ERROR "${IN}: found only ${count} registers; has the table's form changed?")
endif()
file(WRITE ${OUT}.tmp "/* Register names of the PIC32MX170F256D for applications, as the bootloader names them.
 * Generated from the bootloader's register table; do not edit.
 *
 * Each name is the register itself, a volatile 32-bit word at its KSEG1 address: read it, assign
 * to it. NAMECLR, NAMESET and NAMEINV clear, set and invert the bits written as 1. */
#pragma once
#include <stdint.h>

#define PLOVER_SFR(addr) (*(volatile uint32_t*)(addr))
#define PLOVER_SFR_CLR 4u
#define PLOVER_SFR_SET 8u
#define PLOVER_SFR_INV 12u

${regs}
/* Named bits. */
${bits}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
