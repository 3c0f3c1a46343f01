// Named bits of the PIC32MX170F256D's registers, for the firmware and for the virtual device's
// models alike: no register bit is a bare number.
#pragma once
#include <stdint.h>

// WDTCON
inline constexpr uint32_t WDT_ON = 1u << 15;
inline constexpr uint32_t WDT_SWDTPS_SHIFT = 2;  // the postscaler the configuration chose (5 bits)
inline constexpr uint32_t WDTWINEN = 1u << 1;    // windowed mode
inline constexpr uint32_t WDTCLR = 1u << 0;      // written 1: clears the watchdog

// TxCON
inline constexpr uint32_t TMR_ON = 1u << 15;

// IFS0
inline constexpr uint32_t T1IF = 1u << 4;     // IFS0
inline constexpr uint32_t T4IF = 1u << 19;    // IFS0

// UxMODE, UxSTA
inline constexpr uint32_t UART_ON = 1u << 15;
inline constexpr uint32_t UTXEN = 1u << 10;   // the transmitter is enabled

// PMADDR, PMAEN
inline constexpr uint32_t PMA10 = 1u << 10;

// SPIxCON
inline constexpr uint32_t SPI_ENHBUF = 1u << 16;  // the enhanced buffer (FIFO)
inline constexpr uint32_t SPI_ON = 1u << 15;
inline constexpr uint32_t SPI_MODE32 = 1u << 11;
inline constexpr uint32_t SPI_MODE16 = 1u << 10;
inline constexpr uint32_t SPI_CKE = 1u << 8;      // data changes as the clock returns to idle
inline constexpr uint32_t SPI_CKP = 1u << 6;      // the clock idles high
inline constexpr uint32_t SPI_MSTEN = 1u << 5;    // master: the module drives the clock
// SPIxSTAT
inline constexpr uint32_t SPIRBF = 1u << 0;    // receive buffer full
inline constexpr uint32_t SPITBF = 1u << 1;    // transmit buffer full
inline constexpr uint32_t SPITBE = 1u << 3;    // transmit buffer empty
inline constexpr uint32_t SPIRBE = 1u << 5;    // receive buffer empty
inline constexpr uint32_t SPIROV = 1u << 6;    // receive overflow (the one stored bit)
inline constexpr uint32_t SRMT = 1u << 7;      // shift register empty
inline constexpr uint32_t SPIBUSY = 1u << 11;
inline constexpr unsigned SPI_TXBUFELM_SHIFT = 16;  // words in the transmit FIFO (5 bits)
inline constexpr unsigned SPI_RXBUFELM_SHIFT = 24;  // words in the receive FIFO (5 bits)

// The unlock sequence, written to SYSKEY (before a software reset) and to NVMKEY (before a flash
// operation) in this order.
inline constexpr uint32_t UNLOCK_KEY1 = 0xAA996655u;
inline constexpr uint32_t UNLOCK_KEY2 = 0x556699AAu;

// RCON: what caused the latest reset. RSWRST: written 1 (unlocked), then read, resets the chip.
inline constexpr uint32_t RCON_POR = 1u << 0;   // power-on reset
inline constexpr uint32_t RCON_BOR = 1u << 1;   // brown-out reset
inline constexpr uint32_t RCON_WDTO = 1u << 4;  // watchdog time-out
inline constexpr uint32_t RCON_SWR = 1u << 6;   // software reset
inline constexpr uint32_t SWRST = 1u << 0;

// NVMCON: the flash controller.
inline constexpr uint32_t NVMCON_WR = 1u << 15;      // starts an operation; reads 1 while it runs
inline constexpr uint32_t NVMCON_WREN = 1u << 14;    // write enable
inline constexpr uint32_t NVMCON_WRERR = 1u << 13;   // the operation failed
inline constexpr uint32_t NVMCON_LVDERR = 1u << 12;  // low voltage during the operation
