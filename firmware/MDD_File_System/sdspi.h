// SD card in SPI mode on SPI2, chip select RA0 (LATA bit 0, active low).
#pragma once
#include <stdint.h>

// Powers the card up into SPI mode and makes it ready for block reads; then SPI2 runs at
// 12 MHz, 8-bit master, clock idling high, with its enhanced (16-byte) buffers, and stays so
// when it is switched off and on again. False if the card does not come up; it gives up within
// one second of device time.
bool sd_init();

// Reads the 512-byte block `lba` into buf. False on any failure (no card, error token, no data
// within 100 ms, an address the card cannot take); buf may then hold part of the block.
bool sd_readblock(uint32_t lba, uint8_t* buf);
