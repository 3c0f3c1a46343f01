#include "flash/flash.h"

#include "board/board.h"

void do_flash(uint32_t op) {
    NVMCON = op | 0x4000;  // operation and WREN, WR clear
    // Give the low-voltage detector time to start: 50 peripheral clocks on Timer1.
    TMR1 = 0;
    while (TMR1 < 50) {
    }
    NVMKEY = 0xAA996655;
    NVMKEY = 0x556699AA;
    NVMCONSET = 0x8000;  // WR: starts the operation
    while (NVMCON & 0x8000) {
    }
    NVMCONCLR = 0x4000;
}
