/* The configuration words an application's file carries, at 0xBFC00BF0..0xBFC00BFF.
 *
 * The bootloader never programs them: the device keeps the bootloader's own words (24 MHz from
 * the internal RC oscillator and PLL, watchdog of about 2 s always on). What the file must get
 * right is DEVCFG3: its first two bytes are the App ID that the load check reads, 48 42 for the
 * hand-held's 4842 ("App code ID OK"). The other words repeat the bootloader's values, so the
 * file says which clocks the application is written for.
 *
 * plover_app() sets PLOVER_APP_ID (APP_ID 4842 unless the project says otherwise). */
#include <stdint.h>

#ifndef PLOVER_APP_ID
#define PLOVER_APP_ID 0x4842
#endif

/* DEVCFG3 keeps the ID as its low half-word with the bytes swapped: 0x4842 is stored 48 42. */
#define PLOVER_USERID (((PLOVER_APP_ID & 0xFFu) << 8) | ((PLOVER_APP_ID >> 8) & 0xFFu))

__attribute__((section(".config_words"), used)) const uint32_t appconfigwords[4] = {
    0xCFFF0000u | PLOVER_USERID, /* DEVCFG3: USERID, stored as the bytes of the App ID */
    0xFFFAFFF9u,                 /* DEVCFG2: PLL 8 MHz / 2 x 24 / 4 = 24 MHz */
    0xFFEB0FD9u,                 /* DEVCFG1: FRC with PLL, watchdog on at 1:2048, peripheral clock = system clock */
    0x7FFFFFFBu,                 /* DEVCFG0: no code protection, JTAG off */
};
