// SPI1 and SPI2 in master mode: 8/16/32-bit words, the standard buffer or the enhanced FIFO,
// status bits timed from SPIxBRG at 24 MHz. Each word is handed to the part wired to the bus,
// with the level of its chip-select pin at that moment, when it is written; the word shifted
// back is readable once the transfer has ended.
#pragma once
#include <deque>

#include "core/sfr.h"
#include "device.h"

namespace sim {

class Spi : public SfrModel {
public:
    enum Reg { CON = 0, STAT, BUF, BRG, CON2 };
    Spi(Device& dev, std::span<const RegSpec> regs, const char* name);
    static std::unique_ptr<Spi> spi1(Device& dev);
    static std::unique_ptr<Spi> spi2(Device& dev);

    // The part on this bus and the pin that selects it (active low).
    void connect(SpiTarget* target, Pin chip_select) {
        target_ = target;
        cs_ = chip_select;
    }
    void reset() override;
    void sync() override;
    uint32_t read(size_t i) override;
    void write(size_t i, uint32_t v) override;

    bool on() const { return value(CON) & 0x8000; }
    bool enhanced() const { return value(CON) & 0x10000; }
    unsigned bits() const;
    Cycle cycles_per_bit() const { return 2 * (Cycle(value(BRG) & 0x1FF) + 1); }
    // Time the last word written ends shifting.
    Cycle busy_until() const { return last_end_; }
    uint64_t words() const { return words_; }
    // The next cycle at which a status bit can change by itself (kNever: none).
    Cycle next_change() const;
    uint64_t writes_while_off() const { return writes_off_; }
    const char* name() const { return name_; }

private:
    unsigned depth() const;
    struct Rx {
        Cycle ready;
        uint32_t value;
    };
    const char* name_;
    SpiTarget* target_ = nullptr;
    Pin cs_{PA, 0};
    std::deque<Cycle> tx_start_;  // start times of words not yet in the shift register
    std::deque<Rx> rx_;
    Cycle last_end_ = 0;
    uint32_t last_rx_ = 0;
    bool overflow_ = false;
    uint64_t words_ = 0;
    uint64_t writes_off_ = 0;
    // The status register stays as computed until this cycle, unless the CPU touches the
    // module first (0: compute it again).
    Cycle stat_until_ = 0;
};

}  // namespace sim
