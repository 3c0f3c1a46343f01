// SPI1 and SPI2 in master mode: 8/16/32-bit words, the standard buffer or the enhanced FIFO,
// status bits timed from SPIxBRG at 24 MHz. Each word is handed to the part wired to the bus,
// with the level of its chip-select pin at that moment, when it is written; the word shifted
// back is readable once the transfer has ended.
#pragma once
#include <functional>
#include <vector>

#include "board/bits.h"
#include "core/sfr.h"
#include "device.h"
#include "pic32/pps.h"

namespace sim {

// A first-in first-out queue in a ring that only grows when it is full (a program that writes
// faster than the bus shifts), so that a transfer allocates nothing.
template <class T>
class Fifo {
public:
    Fifo() : buf_(32), data_(buf_.data()), mask_(31) {}
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;
    bool empty() const { return n_ == 0; }
    size_t size() const { return n_; }
    const T& front() const { return data_[head_]; }
    const T& operator[](size_t i) const { return data_[(head_ + i) & mask_]; }
    void pop_front() {
        head_ = (head_ + 1) & mask_;
        n_--;
    }
    void push_back(const T& v) {
        if (n_ > mask_) grow();
        data_[(head_ + n_) & mask_] = v;
        n_++;
    }
    void clear() { head_ = n_ = 0; }

private:
    [[gnu::noinline]] void grow() {
        std::vector<T> b(buf_.size() * 2);
        for (size_t i = 0; i < n_; i++) b[i] = (*this)[i];
        buf_.swap(b);
        data_ = buf_.data();
        mask_ = buf_.size() - 1;
        head_ = 0;
    }
    std::vector<T> buf_;  // a power of two long
    T* data_;
    size_t mask_;
    size_t head_ = 0, n_ = 0;
};

class Spi : public SfrModel {
public:
    enum Reg { CON = 0, STAT, BUF, BRG, CON2 };
    // `sdo`: the remappable output of its data line; `sck`: the pin of its clock.
    Spi(Device& dev, std::span<const RegSpec> regs, const char* name, Pps::Output sdo, Pin sck);
    static std::unique_ptr<Spi> spi1(Device& dev);
    static std::unique_ptr<Spi> spi2(Device& dev);

    // The part on this bus and the pin that selects it (active low).
    void connect(SpiTarget* target, Pin chip_select) {
        target_ = target;
        cs_ = chip_select;
        if (target_) target_->clocking(clocking_);
    }
    // How the bus is clocked now (a clock rate of 0 while the module is off).
    const SpiClocking& clocking() const { return clocking_; }
    // Sees every word on the bus (for pin traces): when it starts shifting, the word out and
    // the word in, its width and the bit time.
    using Tap = std::function<void(Cycle start, uint32_t out, uint32_t in, unsigned bits, Cycle cycles_per_bit)>;
    void set_tap(Tap tap) { tap_ = std::move(tap); }
    void reset() override;
    // Only the status register is computed from the clock, when it is read (a buffer read
    // takes its word from the receive queue by itself).
    void sync() override {}
    // Only the status register's stored bit (SPIROV) is folded into a write; every write makes
    // the status be computed again at the next access anyway.
    void sync_for_write(size_t i) override {
        if (i == STAT) update_status();
    }
    bool syncs_before(size_t i, bool write) const override { return write && i == STAT; }
    uint32_t read(size_t i) override;
    void write(size_t i, uint32_t v) override;

    bool on() const { return on_; }
    bool enhanced() const { return enhanced_; }
    unsigned bits() const { return bits_; }
    Cycle cycles_per_bit() const { return cycles_per_bit_; }
    // Time the last word written ends shifting.
    Cycle busy_until() const { return last_end_; }
    uint64_t words() const { return words_; }
    // The next cycle at which a status bit can change by itself (kNever: none).
    Cycle next_change() const;
    Cycle next_change(uint32_t addr) const override { return index_of(addr) == SIZE_MAX ? kNever : next_change(); }
    // The status changes only at the times of the words on the bus.
    bool timed(uint32_t addr) const override { return addr == regs_[STAT].addr; }
    // While on, the data output rests low and the clock at its idle level between words.
    bool drives_pins() const override { return true; }
    void drive_pins(PinLevels& out) const override;
    bool changes_by_itself() const override { return true; }
    uint64_t writes_while_off() const { return writes_off_; }
    const char* name() const { return name_; }

private:
    void update_status();
    unsigned depth() const { return depth_; }
    void decode_config();
    struct Rx {
        Cycle ready;
        uint32_t value;
    };
    const char* name_;
    Pps::Output sdo_;
    Pin sck_;
    bool on_ = false, enhanced_ = false;
    unsigned bits_ = 8, depth_ = 1;
    Cycle cycles_per_bit_ = 2;
    SpiClocking clocking_;
    Cycle word_cycles_ = 16;  // one word on the bus
    uint32_t word_mask_ = 0xFF;
    SpiTarget* target_ = nullptr;
    Tap tap_;
    Pin cs_{PA, 0};
    Fifo<Cycle> tx_start_;  // start times of words not yet in the shift register
    Fifo<Rx> rx_;
    size_t rx_ready_ = 0;  // words at the front of rx_ seen to have arrived (times only grow)
    void pop_rx() {
        rx_.pop_front();
        if (rx_ready_) rx_ready_--;
    }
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
