/* The hand-held's board, for an application: buttons, pins, the tick, delays, the watchdog and
 * the reset. C and C++.
 *
 * Four of the five button lines are shared: button 1 is the panel's data/command select (RC0),
 * button 2 its chip select (RC1), button 3 the panel's serial data (RA8, SDO1), button 4 the
 * card's serial data (RA1, SDO2). readbuttons() switches both SPI modules off for about 10 us
 * while it reads them, then gives them back; never call it while a panel or card transfer is
 * under way (every call of this kit returns with its transfer finished). */
#pragma once
#include <stdint.h>

#include "plover/regs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Buttons, as bits of butstate and butpress. */
#define BUT1 0x01u     /* RC0, shared with the panel's D/C */
#define BUT2 0x02u     /* RC1, shared with the panel's chip select */
#define BUT3 0x04u     /* RA8, shared with SDO1 (panel data) */
#define BUT4 0x08u     /* RA1, shared with SDO2 (card data) */
#define BUT5 0x10u     /* RA9 */
#define BUTPOWER 0x80u /* RA7, the power button */

/* Pins of the board, as bits of their port's registers (LATx, PORTx, TRISx ...). */
#define PIN_CARD_CS (1u << 0)    /* RA0: the SD card's chip select (low: selected); card sense */
#define PIN_CARD_SDO (1u << 1)   /* RA1: SDO2 to the card; button 4 */
#define PIN_LED (1u << 3)        /* RA3: the status LED, open-drain, lit while LATA bit 3 is 0 */
#define PIN_POWEROFF (1u << 4)   /* RA4: the power-down pulse line (keep it high) */
#define PIN_POWERBUT (1u << 7)   /* RA7: the power button (high: pressed) */
#define PIN_OLED_SDO (1u << 8)   /* RA8: SDO1 to the panel; button 3 */
#define PIN_BUT5 (1u << 9)       /* RA9: button 5 */
#define PIN_OLED_RESET (1u << 10) /* RA10: the panel's reset, driven as PMA10 (bit 10 of PMADDR) */
#define PIN_UART_TX (1u << 0)    /* RB0: U2TX, 115,385 baud */
#define PIN_UART_RX (1u << 1)    /* RB1: U2RX */
#define PIN_CARD_SDI (1u << 13)  /* RB13: SDI2 from the card */
#define PIN_OLED_SCK (1u << 14)  /* RB14: SCK1 */
#define PIN_CARD_SCK (1u << 15)  /* RB15: SCK2 */
#define PIN_OLED_DC (1u << 0)    /* RC0: panel data/command select (low: command); button 1 */
#define PIN_OLED_CS (1u << 1)    /* RC1: panel chip select (low: selected); button 2 */

/* The clocks the bootloader leaves running: 24 MHz system and peripheral clock. */
#define PLOVER_PBCLK_HZ 24000000u

/* Buttons down at the latest readbuttons(), and those that went down at it. */
extern uint32_t butstate;
extern uint32_t butpress;

/* Samples the buttons (see above); updates butstate and butpress. */
void readbuttons(void);
/* Waits `cycles` cycles of the 24 MHz peripheral clock on Timer1, clearing the watchdog. */
void do_delay(uint32_t cycles);
/* Resets the whole chip: the bootloader starts again. Never returns. */
void __pic32_software_reset(void) __attribute__((noreturn));

/* Clears the watchdog, which resets the device about 2 s after the last clear. */
static inline void clearwdt(void) { WDTCONSET = 1; }

/* The 10 ms tick of Timer4: true once per tick. */
static inline int tick(void) {
    if (!(IFS0 & T4IF)) return 0;
    IFS0CLR = T4IF;
    return 1;
}

/* The status LED on (1) or off (0). */
static inline void setled(int on) {
    if (on)
        LATACLR = PIN_LED;
    else
        LATASET = PIN_LED;
}

#ifdef __cplusplus
}
#endif
