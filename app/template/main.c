/* @name@: an application for the plover hand-held.
 *
 * The bootloader calls it with the clock at 24 MHz, the watchdog running (about 2 s), the SPI
 * modules, Timer1 and Timer4 (the 10 ms tick) running and the panel showing "Starting". Its
 * loop clears the watchdog on every pass and samples the buttons on the tick; buttons 1 and 5
 * held together return to the bootloader, which then lets the watchdog reset the device.
 *
 * The kit's headers: plover/plover.h (all of them), plover/board.h (buttons, pins, tick, LED),
 * plover/console.h (text and its codes), plover/panel.h (windows and pixels), plover/regs.h. */
#include "plover/plover.h"

#define EXITBUTTONS (BUT1 | BUT5)

static uint32_t ticks; /* 10 ms ticks since the start */

static void drawscreen(void) {
    dispstring(CON_CLEAR CON_GREEN "@NAME@" CON_WHITE "\n\n"
               "Hello from the card.\n\n"
               "Ticks:");
    dispstring("\x80\xAF" CON_YELLOW "1+5: back to loader" CON_WHITE);
    panel_fill(0, 12, 128, 2, COL_BLUE);
}

int main(void) {
    drawscreen();
    for (;;) {
        clearwdt();
        if (!tick()) continue;
        readbuttons();
        ticks++;
        if ((butstate & EXITBUTTONS) == EXITBUTTONS) break;
        setled(ticks % 100 < 50);
        if (ticks % 10 == 0) {
            dispx = 42;
            dispy = 36;
            disphex(ticks, 8);
        }
    }
    setled(0);
    dispstring(CON_CLEAR "Back to the\nbootloader");
    return 0;
}
