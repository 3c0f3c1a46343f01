// Pin and peripheral set-up, button sampling and the Timer1 busy-wait.
#include "board.h"

uint32_t butstate;
uint32_t butpress;

// Every write below is in the order the board needs: the SPI modules are written 0 before they
// are configured and switched on by their last write; their pin-select codes follow.
void inithardware() {
    // Port-wide defaults.
    TRISA = 0xFAE0;
    TRISB = 0x7FEE;
    TRISC = 0xFF99;
    ANSELB = 0;
    ANSELA = 0;
    ANSELC = 0;
    LATC = 0;
    LATB = 0;
    LATA = 0;
    CNPDC = 0;
    CNPDB = 0;
    CNPDA = 0;
    CNPUC = 0;
    CNPUB = 0;
    CNPUA = 0;

    // Power line, LED, buttons, analog input.
    LATASET = 1u << 4;
    TRISACLR = 0x0008;
    ODCASET = 1u << 3;
    CNPDASET = 1u << 8;
    CNPDCSET = 1u << 0;
    CNPDCSET = 1u << 1;
    CNPDASET = 1u << 9;
    TRISASET = 1u << 9;
    TRISCSET = 1u << 2;
    ANSELCSET = 1u << 2;
    TRISASET = 1u << 7;
    TRISACLR = 1u << 4;
    CNPDASET = 1u << 7;

    // Shared lines back to their bus state, as readbuttons leaves them.
    TRISCCLR = 0x0003;
    TRISACLR = 0x0102;
    SPI1CONSET = SPI_ON;
    SPI2CONSET = SPI_ON;
    LATASET = 0x0008;

    // Clocks and timers.
    REFOCON = 0x00029200;
    T1CON = 0x8000;
    T4CON = 0x8060;
    PR4 = 3750;

    // Parallel master port: only PMA10, the OLED reset line.
    PMCON = 0x8000;
    PMMODE = 0x0200;
    PMAEN = 0;

    // UART2, 115385 baud.
    U2MODE = 0x8008;
    U2STA = 0x1400;
    U2BRG = 51;
    U2RXR = (U2RXR & ~0xFu) | 2;
    RPB0R = (RPB0R & ~0xFu) | 2;
    CNPUBSET = 1u << 1;

    // SPI1 and the OLED lines.
    SPI1CON = 0;
    SPI1CON = 0x00010130;
    SPI1CON2 = 0;
    SPI1STAT = 0;
    SPI1BRG = 1;
    SPI1CONSET = SPI_ON;
    TRISCCLR = 0x0003;
    TRISACLR = 0x0500;
    RPA8R = (RPA8R & ~0xFu) | 3;
    PMAENSET = 1u << 10;

    // SPI2 and the SD card lines.
    LATASET = 1u << 0;
    SPI2CON = 0;
    SPI2CON = 0x0260;
    SPI2CON2 = 0;
    SPI2STAT = 0;
    SPI2BRG = 1;
    SPI2CONSET = SPI_ON;
    TRISACLR = 1u << 0;
    CNPDASET = 1u << 0;
    CNPUBSET = 1u << 13;
    RPA1R = (RPA1R & ~0xFu) | 4;
    SDI2R = (SDI2R & ~0xFu) | 3;
}

void readbuttons() {
    SPI1CONCLR = SPI_ON;
    SPI2CONCLR = SPI_ON;
    TRISCSET = 0x0003;
    TRISASET = 0x0302;
    uint32_t previous = butstate;
    butstate = 0;
    for (int i = 0; i < 7; i++) board::nop();
    // Early lines: the SPI data outputs, read right after they are released.
    if (PORTA & (1u << 1)) butstate = BUT4;
    if (PORTA & (1u << 8)) butstate |= BUT3;
    do_delay(240);
    // Late lines, after the 10 us settle time.
    if (PORTC & (1u << 0)) butstate |= BUT1;
    if (PORTC & (1u << 1)) butstate |= BUT2;
    if (PORTA & (1u << 9)) butstate |= BUT5;
    if (PORTA & (1u << 7)) butstate |= BUTPOWER;
    butpress = butstate & ~previous;
    TRISCCLR = 0x0003;
    TRISACLR = 0x0102;
    SPI1CONSET = SPI_ON;
    SPI2CONSET = SPI_ON;
}

void do_delay(uint32_t d) {
    uint32_t remaining = d;
    do {
        uint32_t period = remaining < 0x10000 ? remaining : 0xFFFF;
        PR1 = period;
        TMR1 = 0;
        IFS0CLR = T1IF;
        while (!(IFS0 & T1IF)) WDTCONSET = 1;
        remaining -= period;
    } while (remaining != 0);
}
