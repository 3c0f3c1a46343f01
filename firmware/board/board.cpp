// Pin and peripheral set-up, button sampling and the Timer1 busy-wait.
#include "board.h"

uint32_t butstate;
uint32_t butpress;

namespace {

// One register write of the set-up, packed into a word: bits 16-29 the register's word offset
// from 0xBF800000 (bit 30 clear) or from 0xBF880000 (bit 30 set), bits 0-15 the value. With
// bit 31 set, a field below 16 goes into the low 4 bits of a peripheral pin select, the rest
// of which is kept; a larger one is a value above 16 bits, stored shifted right by 2.
constexpr uint32_t GROUP2 = 1u << 30;
constexpr uint32_t SPECIAL = 1u << 31;

constexpr uint32_t W(uint32_t addr, uint32_t v) {
    uint32_t off = addr >= 0xBF880000u ? addr - 0xBF880000u : addr - 0xBF800000u;
    uint32_t field = v <= 0xFFFF ? v : SPECIAL | v >> 2;
    return (addr >= 0xBF880000u ? GROUP2 : 0) | (off >> 2) << 16 | field;
}
template <uint32_t A>
constexpr uint32_t W(board::Sfr<A>, uint32_t v) {
    constexpr uint32_t off = A >= 0xBF880000u ? A - 0xBF880000u : A - 0xBF800000u;
    static_assert(off < 0x10000 && (A & 3) == 0, "register outside the table's reach");
    return W(A, v);
}
template <uint32_t A>
constexpr uint32_t PPS(board::Sfr<A>, uint32_t v) { return W(A, v) | SPECIAL; }

constexpr bool wide_ok(uint32_t v) { return v <= 0xFFFF || (v % 4 == 0 && v >> 2 <= 0xFFFF && v >> 2 >= 16); }
static_assert(wide_ok(0x00029200) && wide_ok(0x00010130), "value the table cannot hold");

constexpr uint32_t SETUP[] = {
    // Port-wide defaults.
    W(TRISA, 0xFAE0), W(TRISB, 0x7FEE), W(TRISC, 0xFF99),
    W(ANSELB, 0), W(ANSELA, 0), W(ANSELC, 0),
    W(LATC, 0), W(LATB, 0), W(LATA, 0),
    W(CNPDC, 0), W(CNPDB, 0), W(CNPDA, 0),
    W(CNPUC, 0), W(CNPUB, 0), W(CNPUA, 0),
    // Power line, LED, buttons, analog input.
    W(LATASET, 1u << 4), W(TRISACLR, 0x0008), W(ODCASET, 1u << 3),
    W(CNPDASET, 1u << 8), W(CNPDCSET, 1u << 0), W(CNPDCSET, 1u << 1), W(CNPDASET, 1u << 9),
    W(TRISASET, 1u << 9), W(TRISCSET, 1u << 2), W(ANSELCSET, 1u << 2),
    W(TRISASET, 1u << 7), W(TRISACLR, 1u << 4), W(CNPDASET, 1u << 7),
    // Shared lines back to their bus state, as readbuttons leaves them.
    W(TRISCCLR, 0x0003), W(TRISACLR, 0x0102), W(SPI1CONSET, SPI_ON), W(SPI2CONSET, SPI_ON),
    W(LATASET, 0x0008),
    // Clocks and timers.
    W(REFOCON, 0x00029200), W(T1CON, 0x8000), W(T4CON, 0x8060), W(PR4, 3750),
    // Parallel master port: only PMA10, the OLED reset line.
    W(PMCON, 0x8000), W(PMMODE, 0x0200), W(PMAEN, 0),
    // UART2, 115385 baud.
    W(U2MODE, 0x8008), W(U2STA, 0x1400), W(U2BRG, 51),
    PPS(U2RXR, 2), PPS(RPB0R, 2), W(CNPUBSET, 1u << 1),
    // SPI1 and the OLED lines.
    W(SPI1CON, 0), W(SPI1CON, 0x00010130), W(SPI1CON2, 0), W(SPI1STAT, 0), W(SPI1BRG, 1),
    W(SPI1CONSET, SPI_ON),
    W(TRISCCLR, 0x0003), W(TRISACLR, 0x0500), PPS(RPA8R, 3), W(PMAENSET, 1u << 10),
    // SPI2 and the SD card lines.
    W(LATASET, 1u << 0), W(SPI2CON, 0), W(SPI2CON, 0x0260), W(SPI2CON2, 0), W(SPI2STAT, 0),
    W(SPI2BRG, 1), W(SPI2CONSET, SPI_ON),
    W(TRISACLR, 1u << 0), W(CNPDASET, 1u << 0), W(CNPUBSET, 1u << 13),
    PPS(RPA1R, 4), PPS(SDI2R, 3),
};

}  // namespace

// The writes are in the order the board needs: the SPI modules are written 0 before they are
// configured and switched on by their last write; their pin-select codes follow.
void inithardware() {
    for (uint32_t e : SETUP) {
        uint32_t addr = ((e & GROUP2) ? 0xBF880000u : 0xBF800000u) + ((e >> 14) & 0xFFFC);
        uint32_t v = e & 0xFFFF;
        if (e & SPECIAL) {
            if (v < 16)
                v |= board::sfr_read(addr) & ~0xFu;
            else
                v <<= 2;
        }
        board::sfr_write(addr, v);
    }
}

// One Timer1 period of up to 0xFFFF peripheral clocks, the watchdog cleared while it runs.
[[gnu::always_inline]] inline void timer1_wait(uint32_t period) {
    PR1 = period;
    TMR1 = 0;
    IFS0CLR = T1IF;
    while (!(IFS0 & T1IF)) WDTCONSET = WDTCLR;
}

// The sample is gathered in a local and stored once: nothing reads butstate meanwhile.
void readbuttons() {
    SPI1CONCLR = SPI_ON;
    SPI2CONCLR = SPI_ON;
    TRISCSET = 0x0003;
    TRISASET = 0x0302;
    uint32_t previous = butstate;
    for (int i = 0; i < 7; i++) board::nop();
    // Early lines: the SPI data outputs, read right after they are released.
    uint32_t now = (PORTA & (1u << 1)) << 2;  // RA1: button 4
    now |= (PORTA & (1u << 8)) >> 6;          // RA8: button 3
    timer1_wait(240);  // do_delay(240), without the call
    // Late lines, after the 10 us settle time.
    now |= PORTC & (1u << 0);          // RC0: button 1
    now |= PORTC & (1u << 1);          // RC1: button 2
    now |= (PORTA & (1u << 9)) >> 5;   // RA9: button 5
    now |= PORTA & (1u << 7);          // RA7: the power button
    butstate = now;
    butpress = now & ~previous;
    TRISCCLR = 0x0003;
    TRISACLR = 0x0102;
    SPI1CONSET = SPI_ON;
    SPI2CONSET = SPI_ON;
}

void do_delay(uint32_t d) {
    uint32_t remaining = d;
    while (remaining != 0) {
        uint32_t period = remaining < 0x10000 ? remaining : 0xFFFF;
        timer1_wait(period);
        remaining -= period;
    }
}
