// Register names of the PIC32MX170F256D special function registers this firmware uses.
//
// Each name is an empty constant object; reading it (conversion to uint32_t) reads the register
// and assigning to it writes the register. Registers that have CLR/SET/INV companions get
// NAMECLR, NAMESET and NAMEINV as well, at +4, +8 and +0xC.
//
// Target build: every access is one volatile load or store at the KSEG1 address.
// Host build (PLOVER_HOST): every access calls plover_sfr_read / plover_sfr_write, which the
// virtual device provides. Firmware code reads the same in both builds.
#pragma once
#include <stdint.h>

#include "board/bits.h"

#ifdef PLOVER_HOST
extern "C" uint32_t plover_sfr_read(uint32_t addr);
extern "C" void plover_sfr_write(uint32_t addr, uint32_t value);
#endif

namespace board {

// A register by its address, for tables of register writes.
inline uint32_t sfr_read(uint32_t addr) {
#ifdef PLOVER_HOST
    return plover_sfr_read(addr);
#else
    return *reinterpret_cast<volatile uint32_t*>(addr);
#endif
}
inline void sfr_write(uint32_t addr, uint32_t v) {
#ifdef PLOVER_HOST
    plover_sfr_write(addr, v);
#else
    *reinterpret_cast<volatile uint32_t*>(addr) = v;
#endif
}

template <uint32_t A>
struct Sfr {
    static constexpr uint32_t address = A;
#ifdef PLOVER_HOST
    static uint32_t get() { return sfr_read(A); }
    static void put(uint32_t v) { sfr_write(A, v); }
#else
    // The address as a 64 KB-aligned base plus a signed 16-bit offset. The empty asm hides the
    // base's value from the optimiser, so that it is loaded once (one lui) and shared by the
    // accesses near it, each of which is then a single load or store with the offset in it.
    static constexpr uint32_t base = (A + 0x8000u) & 0xFFFF0000u;
    static constexpr int32_t offset = int32_t(A - base);
    static volatile uint32_t* reg() {
        uint32_t b = base;
        __asm__("" : "+r"(b));
        return reinterpret_cast<volatile uint32_t*>(b + offset);
    }
    static uint32_t get() { return *reg(); }
    static void put(uint32_t v) { *reg() = v; }
#endif
    operator uint32_t() const { return get(); }
    const Sfr& operator=(uint32_t v) const { put(v); return *this; }
    const Sfr& operator|=(uint32_t v) const { put(get() | v); return *this; }
    const Sfr& operator&=(uint32_t v) const { put(get() & v); return *this; }
    const Sfr& operator^=(uint32_t v) const { put(get() ^ v); return *this; }
};

}  // namespace board

// X(name, KSEG1 address) for registers with CLR/SET/INV companions;
// P(name, KSEG1 address) for plain registers without them.
#define PLOVER_SFR_TABLE(X, P)      \
    X(WDTCON, 0xBF800000)           \
    X(T1CON, 0xBF800600)            \
    X(TMR1, 0xBF800610)             \
    X(PR1, 0xBF800620)              \
    X(T4CON, 0xBF800C00)            \
    X(TMR4, 0xBF800C10)             \
    X(PR4, 0xBF800C20)              \
    X(SPI1CON, 0xBF805800)          \
    X(SPI1STAT, 0xBF805810)         \
    P(SPI1BUF, 0xBF805820)          \
    X(SPI1BRG, 0xBF805830)          \
    X(SPI1CON2, 0xBF805840)         \
    X(SPI2CON, 0xBF805A00)          \
    X(SPI2STAT, 0xBF805A10)         \
    P(SPI2BUF, 0xBF805A20)          \
    X(SPI2BRG, 0xBF805A30)          \
    X(SPI2CON2, 0xBF805A40)         \
    X(U2MODE, 0xBF806200)           \
    X(U2STA, 0xBF806210)            \
    P(U2TXREG, 0xBF806220)          \
    P(U2RXREG, 0xBF806230)          \
    X(U2BRG, 0xBF806240)            \
    X(PMCON, 0xBF807000)            \
    X(PMMODE, 0xBF807010)           \
    X(PMADDR, 0xBF807020)           \
    X(PMDOUT, 0xBF807030)           \
    X(PMDIN, 0xBF807040)            \
    X(PMAEN, 0xBF807050)            \
    X(PMSTAT, 0xBF807060)           \
    X(OSCCON, 0xBF80F000)           \
    X(REFOCON, 0xBF80F020)          \
    X(REFOTRIM, 0xBF80F030)         \
    P(CFGCON, 0xBF80F200)           \
    P(DEVID, 0xBF80F220)            \
    P(SYSKEY, 0xBF80F230)           \
    X(NVMCON, 0xBF80F400)           \
    P(NVMKEY, 0xBF80F410)           \
    X(NVMADDR, 0xBF80F420)          \
    P(NVMDATA, 0xBF80F430)          \
    P(NVMSRCADDR, 0xBF80F440)       \
    X(RCON, 0xBF80F600)             \
    X(RSWRST, 0xBF80F610)           \
    P(U2RXR, 0xBF80FA58)            \
    P(SDI2R, 0xBF80FA90)            \
    P(RPA1R, 0xBF80FB04)            \
    P(RPA8R, 0xBF80FB20)            \
    P(RPB0R, 0xBF80FB2C)            \
    X(INTCON, 0xBF881000)           \
    X(IFS0, 0xBF881030)             \
    X(IFS1, 0xBF881040)             \
    X(IEC0, 0xBF881060)             \
    X(IEC1, 0xBF881070)             \
    X(ANSELA, 0xBF886000)           \
    X(TRISA, 0xBF886010)            \
    X(PORTA, 0xBF886020)            \
    X(LATA, 0xBF886030)             \
    X(ODCA, 0xBF886040)             \
    X(CNPUA, 0xBF886050)            \
    X(CNPDA, 0xBF886060)            \
    X(ANSELB, 0xBF886100)           \
    X(TRISB, 0xBF886110)            \
    X(PORTB, 0xBF886120)            \
    X(LATB, 0xBF886130)             \
    X(ODCB, 0xBF886140)             \
    X(CNPUB, 0xBF886150)            \
    X(CNPDB, 0xBF886160)            \
    X(ANSELC, 0xBF886200)           \
    X(TRISC, 0xBF886210)            \
    X(PORTC, 0xBF886220)            \
    X(LATC, 0xBF886230)             \
    X(ODCC, 0xBF886240)             \
    X(CNPUC, 0xBF886250)            \
    X(CNPDC, 0xBF886260)

#define PLOVER_SFR_CSI(name, addr)                                    \
    inline constexpr board::Sfr<addr> name{};                         \
    inline constexpr board::Sfr<(addr) + 4> name##CLR{};              \
    inline constexpr board::Sfr<(addr) + 8> name##SET{};              \
    inline constexpr board::Sfr<(addr) + 12> name##INV{};
#define PLOVER_SFR_PLAIN(name, addr) inline constexpr board::Sfr<addr> name{};

PLOVER_SFR_TABLE(PLOVER_SFR_CSI, PLOVER_SFR_PLAIN)

#undef PLOVER_SFR_CSI
#undef PLOVER_SFR_PLAIN
