// The oscillator and the configuration registers: OSCCON, the reference clock output (REFOCON,
// REFOTRIM), CFGCON and the read-only DEVID.
//
// The device's time runs at one clock, kClockHz for the system and kPeripheralClockHz for the
// peripheral bus (core/scheduler.h). The configuration words choose the clock at every reset
// (DEVCFG1 FNOSC and FPBDIV, DEVCFG2 FPLLIDIV, FPLLMUL and FPLLODIV); words that give another
// clock are not run at a silently wrong speed: clock() says so, and a run refuses to start.
// OSCCON follows the words; a clock switch (OSWEN) or a change of the peripheral bus divider
// is refused and noted as misuse. The board has no crystal: the primary and secondary
// oscillators give no clock. The FPLLIDIV divisors come from memory, not from a text.
//
// CFGCON.IOLOCK locks the pin select registers (pps.h). It can change only while the system is
// unlocked (SYSKEY, resetctl.h), and with DEVCFG3.IOL1WAY set it can be set only once until the
// next reset; a change refused by either rule is noted. (The sources give both rules from
// memory; the firmware never writes CFGCON, so either reading runs it.)
#pragma once
#include <string>

#include "core/sfr.h"
#include "device.h"

namespace sim {

// The clock the configuration words choose.
struct ClockChoice {
    uint32_t sysclk_hz = 0;  // 0: no clock (an oscillator the board does not have)
    uint32_t pbclk_hz = 0;
    // Whether the device's time runs at this clock.
    bool modelled() const { return sysclk_hz == kClockHz && pbclk_hz == kPeripheralClockHz; }
    // "SYSCLK 48 MHz, PBCLK 24 MHz".
    std::string describe() const;
};
ClockChoice decode_clock_words(uint32_t devcfg1, uint32_t devcfg2);

class Osc : public SfrModel {
public:
    explicit Osc(Device& dev);
    enum Reg { OSCCON = 0, REFOCON, REFOTRIM, CFGCON, DEVID };
    // Applies the configuration words (called at every reset).
    void configure(uint32_t devcfg1, uint32_t devcfg2, uint32_t devcfg3);
    const ClockChoice& clock() const { return clock_; }
    bool io_locked() const;
    void write(size_t i, uint32_t v) override;

private:
    ClockChoice clock_;
    bool io_lock_once_ = false;  // DEVCFG3.IOL1WAY
    bool io_locked_before_ = false;
};

}  // namespace sim
