// The main loop: the 10 ms tick work (LED, card sense, buttons, idle and power-button timing,
// power-down), the card-removal rule and the boot states' handlers, one per pass.
#include "board/board.h"
#include "display/display.h"
#include "supervisor/supervisor.h"

namespace {

constexpr uint32_t LED = 1u << 3;        // RA3, open drain: low lights it
constexpr uint32_t CARDSENSE = 1u << 0;  // RA0
constexpr uint32_t POWERLINE = 1u << 4;  // RA4, the power-down pulse line
constexpr uint32_t BUT5LINE = 1u << 9;   // RA9

// Blanks the screen, waits until every button is up, shows the power-down message and sends
// the pulse train on RA4; then only button 5 (a software reset) leads anywhere.
[[noreturn, gnu::always_inline]] inline void powerdown() {
    dispchar(0x0C);
    do {
        clearwdt();
        readbuttons();
    } while (butstate);
    dispstring("\x80\xA8\x04" "Awaiting Powerdown\n\nButton 5:reset");
    do_delay(4800000);
    board::disable_interrupts();
    for (uint32_t i = 0; i < 1000; i++) {
        LATASET = POWERLINE;
        do_delay(2400);
        LATACLR = POWERLINE;
        do_delay(2400);
        clearwdt();
    }
    for (;;) {
        clearwdt();
        if (PORTA & BUT5LINE) __pic32_software_reset();
    }
}

void title(uint32_t& state) {
    dispstring("\x0CTavik's Quillmate\nV1.03 8 Nov 17\n\nApp ID = 4842\n\nCurrent sum=");
    dispform("\x05\x03\n\nINSERT CARD\n\n\x03\x80\xAF\x91" "EXIT\x07", appsum());
    state = st_waitcard;
}

void prompt(uint32_t& state, uint32_t powertimer) {
    dispstring("\x80\xAF\x0B\x0BPress for\nBootloader ");
    if (powertimer > 100) state = st_verify;
    if (butstate & BUT1) state = st_title;
}

void waitcard(uint32_t& state, uint32_t& mounttimer, uint32_t card_present) {
    if (butpress & BUT3) {
        state = st_verify;
        return;
    }
    if (butpress & BUT2) dispstring("\x80\xAD\x01Not an easter egg\x07");
    if (card_present == 1) {
        mounttimer++;
        if (mounttimer == 20) {
            dispchar(0x0C);
            mounttimer = 0;
            state = st_mount;
        }
    }
}

void mount(Boot& b, uint32_t& mounttimer) {
    LATACLR = LED;
    b.brscroll = 0;
    b.brsel = 0;  // whatever the outcome
    if (FSInit()) {
        b.state = st_listdraw;
        return;
    }
    LATASET = LED;
    dispstring("Card mount fail\n");
    mounttimer++;
    bool giveup = mounttimer == 4;
    if (giveup) b.state = st_removecard;
    dispstring(giveup ? "\x01I give up!\x07\nREMOVE CARD\x07" : "Retrying \n");
}

void verify(uint32_t& state) {
    uint32_t sum = appsum();
    uint32_t stored = appsumword();
    if (sum == stored) {
        state = st_startapp;
        return;
    }
    dispform("\x0C\x01WARNING!\x07\nApp code bad Checksum\n\nCode sum = \x05"
             "\nSum value= \x05"
             "\x80\xAF\x03" "BOOTLOADER        TRY\x07",
             sum, stored);
    state = st_badsum;
}

void badsum(uint32_t& state, uint32_t& flashtimer) {
    if (flashtimer == 50) flashtimer = 99;  // the LED flashes every 51 ticks here
    if (butpress) state = (butpress & BUT3) ? st_startapp : st_title;
}

// Starts the application. It gets the machine as it stands: clock, peripherals, screen, the
// running watchdog and this stack. Should it return, nothing clears the watchdog any more, so
// the watchdog resets the device.
[[noreturn, gnu::always_inline]] inline void startapp() {
    dispstring("\x0CStarting");
    board::call_address(APP_ENTRY);
    for (;;) board::nop();
}

}  // namespace

extern "C" int main() {
    uint32_t flashtimer, powertimer, powerbuttimer, mounttimer;
    uint32_t card_present = 0;
    // Static storage: the row image keeps one RAM address for the flash controller, and the
    // stack stays small for the file system calls below this frame.
    static Boot b;
    uint32_t& state = b.state;

    inithardware();
    do_delay(240000);
    oled_init();
    IFS0SET = T4IF;  // the first pass samples the buttons and the card at once
    powerbuttimer = 100;
    mounttimer = 0;
    flashtimer = 0;
    powertimer = 0;
    state = st_prompt;

    for (;;) {
        clearwdt();
        butpress = 0;
        if (IFS0 & T4IF) {
            flashtimer++;
            if (flashtimer == 100) {
                LATACLR = LED;
                flashtimer = 0;
            } else {
                LATASET = LED;
            }
            TRISASET = CARDSENSE;
            IFS0CLR = T4IF;
            readbuttons();  // also the settle time of the card-sense line
            card_present = PORTA & CARDSENSE;
            TRISACLR = CARDSENSE;
            powertimer = butpress ? 0 : powertimer + 1;
            // Starts at 100 and tests for equality: a power button still down from switching
            // on counts past 100 and never powers down; after a release, 100 ticks do.
            // Either reason powers down; the sequence does not return.
            bool down = powertimer > 12000;
            if (butstate & BUTPOWER) {
                powerbuttimer++;
                if (powerbuttimer == 100) down = true;
            } else {
                powerbuttimer = 0;
            }
            if (down) powerdown();
        }
        if (state >= st_mount && state <= st_errorwait && card_present == 0) {
            title(state);
            continue;
        }
        if (state >= st_count) {
            state = st_title;
            continue;
        }
        switch (state) {
            case st_prompt: prompt(state, powertimer); break;
            case st_title: title(state); break;
            case st_waitcard: waitcard(state, mounttimer, card_present); break;
            case st_mount: mount(b, mounttimer); break;
            case st_removecard:
                if (butpress & BUT3) state = st_verify;
                break;
            case st_listdraw: listdraw(b); break;
            case st_listkeys: listkeys(b); break;
            case st_confirm: confirm(b); break;
            case st_program: program(b); break;
            case st_error:
                dispstring("\nSomething went bad!\x80\xAF\x03" "EXIT\x07");
                state = st_errorwait;
                break;
            case st_errorwait:
                if (butpress) state = st_title;
                break;
            case st_verify: verify(state); break;
            case st_badsum: badsum(state, flashtimer); break;
            case st_startapp: startapp();
            default: __builtin_unreachable();  // state < st_count here
        }
    }
}
