// Board support: the operations of the chip that are not register accesses, and the board's
// own routines (pin set-up, button sampling, delays).
#pragma once
#include <stdint.h>

#include "regs.h"

#ifdef PLOVER_HOST
extern "C" uint8_t plover_flash_read8(uint32_t addr);
extern "C" uint32_t plover_flash_read32(uint32_t addr);
extern "C" uint32_t plover_phys_addr(const void* p);
extern "C" void plover_call(uint32_t addr);
extern "C" void plover_disable_interrupts();
extern "C" void plover_nop();
#endif

namespace board {

// Byte of program or boot flash at its KSEG0/KSEG1 address.
inline uint8_t flash_byte(uint32_t addr) {
#ifdef PLOVER_HOST
    return plover_flash_read8(addr);
#else
    return *reinterpret_cast<const volatile uint8_t*>(addr);
#endif
}

// Aligned 32-bit word of program or boot flash at its KSEG0/KSEG1 address.
inline uint32_t flash_word(uint32_t addr) {
#ifdef PLOVER_HOST
    return plover_flash_read32(addr);
#else
    return *reinterpret_cast<const volatile uint32_t*>(addr);
#endif
}

// Physical address of a RAM object, as the flash controller takes it (NVMSRCADDR).
inline uint32_t phys_addr(const void* p) {
#ifdef PLOVER_HOST
    return plover_phys_addr(p);
#else
    return reinterpret_cast<uint32_t>(p) & 0x1FFFFFFFu;
#endif
}

// Calls the function at a code address (the application entry); returns if it returns.
inline void call_address(uint32_t addr) {
#ifdef PLOVER_HOST
    plover_call(addr);
#else
    reinterpret_cast<void (*)()>(addr)();
#endif
}

// Disables interrupts globally and clears the execution hazard.
inline void disable_interrupts() {
#ifdef PLOVER_HOST
    plover_disable_interrupts();
#else
    __asm__ volatile("di\n\tehb" ::: "memory");
#endif
}

// One no-operation instruction. Every busy loop without a register access calls it, so that
// the virtual device sees time pass.
inline void nop() {
#ifdef PLOVER_HOST
    plover_nop();
#else
    __asm__ volatile("nop");
#endif
}

}  // namespace board

// Buttons, as bits of butstate and butpress.
inline constexpr uint32_t BUT1 = 0x01, BUT2 = 0x02, BUT3 = 0x04, BUT4 = 0x08, BUT5 = 0x10,
                          BUTPOWER = 0x80;

extern uint32_t butstate;  // buttons down at the latest sample
extern uint32_t butpress;  // buttons that went down at the latest sample

void inithardware();
void readbuttons();
void do_delay(uint32_t d);

// Resets the whole chip (system unlock, RSWRSTSET, read of RSWRST); never returns.
extern "C" [[noreturn]] void __pic32_software_reset();

// Clears the watchdog.
inline void clearwdt() { WDTCONSET = WDTCLR; }
