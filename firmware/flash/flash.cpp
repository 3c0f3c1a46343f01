#include "flash/flash.h"

#include "board/board.h"

namespace {

// The unlocked sequence for one operation; returns NVMCON as it reads once WR has cleared.
uint32_t run_operation(uint32_t op) {
    NVMCON = op | NVMCON_WREN;  // operation and WREN, WR clear
    // Give the low-voltage detector time to start: 50 peripheral clocks on Timer1.
    TMR1 = 0;
    while (TMR1 < 50) {
    }
    NVMKEY = UNLOCK_KEY1;
    NVMKEY = UNLOCK_KEY2;
    NVMCONSET = NVMCON_WR;  // starts the operation
    uint32_t con = NVMCON;
    while (con & NVMCON_WR) con = NVMCON;
    NVMCONCLR = NVMCON_WREN;
    return con;
}

}  // namespace

bool do_flash(uint32_t op) {
    if ((run_operation(op) & (NVMCON_WRERR | NVMCON_LVDERR)) == 0) return true;
    (void)run_operation(NVMOP_NOP);
    return false;
}
