// The software reset of the chip.
#include "board.h"

// Unlocks the system, requests the reset and reads RSWRST, which starts it. The loop runs
// until the reset takes effect, a few cycles later.
extern "C" void __pic32_software_reset() {
    board::disable_interrupts();
    for (;;) {
        SYSKEY = 0;
        SYSKEY = UNLOCK_KEY1;
        SYSKEY = UNLOCK_KEY2;
        RSWRSTSET = SWRST;
        (void)static_cast<uint32_t>(RSWRST);
    }
}
