/* An application that faults, for the debugger's tests: it counts to three in a global,
 * clearing the watchdog, then stores to an address past the end of RAM, where nothing answers
 * (a bus error, which the bootloader's exception vector turns into a software reset). */
#include "plover/plover.h"

volatile uint32_t faultcount;

int main(void) {
    for (faultcount = 0; faultcount < 3; faultcount = faultcount + 1) clearwdt();
    *(volatile uint32_t *)0xA0100000u = faultcount;
    for (;;) clearwdt();
}
