#include "osc.h"

#include "pic32/resetctl.h"

namespace sim {
namespace {
const RegSpec kRegs[] = {
    {"OSCCON", 0x1F80F000, 0, 0x0738001F, true},  // the reset value follows the words
    {"REFOCON", 0x1F80F020, 0, 0x7FFFBB0F, true},
    {"REFOTRIM", 0x1F80F030, 0, 0xFF800000, true},
    {"CFGCON", 0x1F80F200, 0, 0x300D, false},
    {"DEVID", 0x1F80F220, 0x0661A053, 0, false},
};

constexpr uint32_t kFrcHz = 8'000'000, kLprcHz = 31'250;
constexpr uint32_t kPllMul[8] = {15, 16, 17, 18, 19, 20, 21, 24};
constexpr uint32_t kPllInDiv[8] = {1, 2, 3, 4, 5, 6, 10, 12};
constexpr uint32_t kPllOutDiv[8] = {1, 2, 4, 8, 16, 32, 64, 256};
enum Fnosc : uint32_t { FRC = 0, FRCPLL, POSC, POSCPLL, SOSC, LPRC, FRC16, FRCDIV };

constexpr uint32_t OSWEN = 1u << 0, SLOCK = 1u << 5, PBDIVRDY = 1u << 21;
constexpr unsigned NOSC_SHIFT = 8, COSC_SHIFT = 12, PLLMULT_SHIFT = 16, PBDIV_SHIFT = 19, PLLODIV_SHIFT = 27;
constexpr uint32_t PBDIV_MASK = 3u << PBDIV_SHIFT;
constexpr uint32_t IOLOCK = 1u << 13, PMDLOCK = 1u << 12;
constexpr uint32_t IOL1WAY = 1u << 29;

std::string mhz(uint32_t hz) {
    if (hz % 1'000'000 == 0) return std::to_string(hz / 1'000'000) + " MHz";
    return std::to_string(hz / 1000) + "." + std::to_string(hz % 1000 / 100) + " kHz";
}
}  // namespace

std::string ClockChoice::describe() const {
    if (sysclk_hz == 0) return "no clock (an oscillator the board does not have)";
    return "SYSCLK " + mhz(sysclk_hz) + ", PBCLK " + mhz(pbclk_hz);
}

ClockChoice decode_clock_words(uint32_t devcfg1, uint32_t devcfg2) {
    uint32_t fnosc = devcfg1 & 7, fpbdiv = (devcfg1 >> 12) & 3;
    uint64_t pll = uint64_t(kFrcHz) / kPllInDiv[devcfg2 & 7] * kPllMul[(devcfg2 >> 4) & 7] /
                   kPllOutDiv[(devcfg2 >> 16) & 7];
    uint64_t sys = 0;
    switch (fnosc) {
        case FRC: case FRCDIV: sys = kFrcHz; break;  // FRCDIV comes out of reset at 1:1 here
        case FRCPLL: sys = pll; break;
        case FRC16: sys = kFrcHz / 16; break;
        case LPRC: sys = kLprcHz; break;
        default: break;  // no crystal on the board
    }
    return {uint32_t(sys), uint32_t(sys >> fpbdiv)};
}

Osc::Osc(Device& dev) : SfrModel(dev, kRegs) {}

void Osc::configure(uint32_t devcfg1, uint32_t devcfg2, uint32_t devcfg3) {
    clock_ = decode_clock_words(devcfg1, devcfg2);
    uint32_t fnosc = devcfg1 & 7;
    bool pll = fnosc == FRCPLL || fnosc == POSCPLL;
    val_[OSCCON] = fnosc << COSC_SHIFT | fnosc << NOSC_SHIFT | ((devcfg2 >> 4) & 7) << PLLMULT_SHIFT |
                   ((devcfg2 >> 16) & 7) << PLLODIV_SHIFT | ((devcfg1 >> 12) & 3) << PBDIV_SHIFT | PBDIVRDY |
                   (pll ? SLOCK : 0u);
    io_lock_once_ = devcfg3 & IOL1WAY;
    io_locked_before_ = false;
}

bool Osc::io_locked() const { return value(CFGCON) & IOLOCK; }

void Osc::write(size_t i, uint32_t v) {
    if (i == OSCCON) {
        if (v & OSWEN) {
            dev_.note_misuse("OSC", "clock switch refused: the device runs at one clock");
            v &= ~OSWEN;
        }
        if ((v ^ val_[OSCCON]) & PBDIV_MASK) {
            dev_.note_misuse("OSC", "peripheral bus divider change refused: the device runs at one clock");
            v = (v & ~PBDIV_MASK) | (val_[OSCCON] & PBDIV_MASK);
        }
    }
    if (i == CFGCON) {
        uint32_t locks = (v ^ val_[CFGCON]) & (IOLOCK | PMDLOCK);
        if (locks && !dev_.resetctl().unlocked()) {
            dev_.note_misuse("CFGCON", "lock bit changed without the system unlock");
            v = (v & ~locks) | (val_[CFGCON] & locks);
        } else if ((locks & IOLOCK) && (v & IOLOCK) == 0 && io_lock_once_ && io_locked_before_) {
            dev_.note_misuse("CFGCON", "IOLOCK cleared after it was set once (IOL1WAY)");
            v |= IOLOCK;
        }
        if (v & IOLOCK) io_locked_before_ = true;
    }
    store(i, v);
}

}  // namespace sim
