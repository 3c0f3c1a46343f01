// The demo application, and the template for a maker's own: it says on the serial console
// (UART2) that it has started, draws its own screen, shows which buttons are down, and hands
// the device back to the bootloader when buttons 1 and 5 are held together.
//
// What it finds at entry (the bootloader leaves it so): the clock at 24 MHz, the watchdog
// running with a time-out of about 2 s, interrupts off, SPI1/SPI2, Timer1 and Timer4 (10 ms
// tick flag) running, the panel initialised and showing "Starting". It uses the kit
// (plover/plover.h): readbuttons, the tick, and the text console, the bootloader's own code
// compiled into the application.
//
// A maker keeps the loop's shape (clear the watchdog on every pass, sample the buttons on the
// tick) and replaces drawscreen, drawbuttons and the work of each tick.
#include "plover/plover.h"

namespace {

// Buttons that, held together, end the application. Change to taste.
constexpr uint32_t EXITBUTTONS = BUT1 | BUT5;

// The buttons as shown: bit of butstate, label, column (x = 6 n).
struct ButtonCell {
    uint32_t bit;
    const char* label;
    uint32_t column;
};
constexpr ButtonCell BUTTONCELLS[] = {
    {BUT1, "1", 1}, {BUT2, "2", 4}, {BUT3, "3", 7}, {BUT4, "4", 10}, {BUT5, "5", 13}, {BUTPOWER, "PWR", 16},
};

uint32_t ticks;  // 10 ms ticks since the start

constexpr uint32_t UTXBF = 1u << 9;  // U2STA: the transmit buffer is full

// A line on UART2, which the bootloader leaves on at 115385 baud: the serial console.
void serialline(const char* s) {
    for (; *s; s++) {
        while (U2STA & UTXBF) {
        }
        U2TXREG = uint32_t(uint8_t(*s));
    }
}

void drawscreen() {
    dispstring("\x0C\x02" "Demo application\x07\n"
               "Running at 9D009000\n\n"
               "Buttons down:");
    dispstring("\x80\xA8" "Ticks:");
    dispstring("\x80\xAF\x03" "1+5: back to loader\x07");
}

// The button row at y 40: a label in inverse while its button is down.
void drawbuttons(uint32_t down) {
    dispy = 40;
    for (const ButtonCell& b : BUTTONCELLS) {
        dispx = 6 * b.column;
        dispchar((down & b.bit) ? 0x17 : 0x16);
        dispstring(b.label);
        dispchar(0x16);
    }
}

void drawticks() {
    dispx = 42;
    dispy = 64;
    disphex(ticks, 8);
}

}  // namespace

extern "C" int main() {
    serialline("demo: started at 9D009000\r\n");
    drawscreen();
    drawbuttons(0);
    drawticks();
    uint32_t shown = 0;
    for (;;) {
        clearwdt();
        if (!(IFS0 & T4IF)) continue;
        // One tick: sample the buttons. readbuttons switches both SPI modules off while it
        // reads the shared lines, so it must not run in the middle of a panel transfer; every
        // console call has finished its transfer when it returns.
        IFS0CLR = T4IF;
        readbuttons();
        ticks++;
        if ((butstate & EXITBUTTONS) == EXITBUTTONS) break;
        if (butstate != shown) {
            shown = butstate;
            drawbuttons(shown);
        }
        if (ticks % 10 == 0) drawticks();
    }
    dispstring("\x0C" "Back to the\nbootloader:\nwatchdog reset\nin about 2 s");
    return 0;
}
