// The configuration words the application's file carries, at 0xBFC00BF0..0xBFC00BFF.
//
// The bootloader never programs them: the device keeps the bootloader's own words (24 MHz from
// the internal RC oscillator and PLL, watchdog of about 2 s always on). What the file must get
// right is DEVCFG3: its first two bytes, 0x48 0x42, are the App ID 4842 that the load check
// reads ("App code ID OK"). The other words repeat the bootloader's values, so the file says
// which clocks the application is written for.
//
// A maker changes nothing here unless their hand-held takes another App ID.
#include <stdint.h>

extern "C" {

extern const uint32_t appconfigwords[4];

__attribute__((section(".config_words"), used)) const uint32_t appconfigwords[4] = {
    0xCFFF4248,  // DEVCFG3: USERID 0x4248, stored as the bytes 48 42: the App ID
    0xFFFAFFF9,  // DEVCFG2: PLL 8 MHz / 2 x 24 / 4 = 24 MHz
    0xFFEB0FD9,  // DEVCFG1: FRC with PLL, watchdog on at 1:2048, peripheral clock = system clock
    0x7FFFFFFB,  // DEVCFG0: no code protection, JTAG off
};

}
