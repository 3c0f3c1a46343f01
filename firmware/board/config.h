// The device configuration words, in address order: DEVCFG3 at 0xBFC00BF0 up to DEVCFG0 at
// 0xBFC00BFC. FRC through the PLL at 24 MHz, peripheral bus 1:1, watchdog always on at 1:2048
// (about 2.05 s), primary and secondary oscillators and JTAG off.
#pragma once
#include <stdint.h>

inline constexpr uint32_t DEVCFG3_VALUE = 0xCFFFFFFF;
inline constexpr uint32_t DEVCFG2_VALUE = 0xFFFAFFF9;
inline constexpr uint32_t DEVCFG1_VALUE = 0xFFEB0FD9;
inline constexpr uint32_t DEVCFG0_VALUE = 0x7FFFFFFB;

extern "C" __attribute__((section(".config_words"))) const uint32_t plover_config_words[4];
