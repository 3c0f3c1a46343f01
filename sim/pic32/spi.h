// SPI1 and SPI2: 8/16/32-bit words, the standard buffer or the enhanced FIFO, status bits timed
// from SPIxBRG on the peripheral clock.
//
// A word goes to the part wired to the bus as it shifts, not as it is written: a word written
// while another shifts waits in the transmit buffer and starts when the bus is free. The part
// sees each word at the time it started shifting, with the level its chip select had all
// along; the model hands it over once the word has ended (or when something looks: a pin
// changes, the CPU reads the module, a script step runs). A chip select that changes while a
// word shifts cuts the word: a part drops a word its select left or joined halfway (an SD card
// and the SSD1351 count bits only while selected and start again at the next select), so the
// part gets nothing and the module receives ones; noted as misuse.
//
// What the chip refuses, each noted as misuse:
// - a word written while the transmit buffer is full (SPITBF) is lost;
// - with MSTEN = 0 the module is a slave: nothing on this board drives its clock, so the words
//   written wait in the buffer for ever;
// - a word that completes while the receive buffer is full is lost and SPIROV is set (the
//   words already received stay); noted when the CPU reads the buffer after such a loss (a
//   write-only bus, as the panel's, overflows all the time and never looks);
// - a word sent while the data output reaches not the part's pin through the pin select (the
//   part sees that pin's own level for every bit), a word received while SDI2 is not routed
//   from the card's pin (the module hears the selected pin's level);
// - switching the module off while words are on the bus loses them;
// - framed mode, the master's slave select and audio mode, which are not modelled (the words
//   go out as plain SPI).
// With DISSDO set the module does not drive its data output: the part sees the pin's level.
// DISSDI is kept but has no effect: the module still takes the part's answer (the sources do
// not say what it receives then; the firmware sets it only on the panel's bus, never read).
// MCLKSEL: the sources put it at bit 23 (and one at bit 18); with it the baud clock would be
// REFCLKO, which is not modelled: the bus stays timed from the peripheral clock, bit 23 set is
// noted as misuse and bit 18 set as a reading in doubt.
#pragma once
#include <functional>
#include <optional>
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
    T& front() { return data_[head_]; }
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
    // How a bus is wired on this board: the remappable output of its data line and the pin the
    // part's data input is on, the pin of its clock, and the input register (with the pin it
    // must select) of the line that comes back, if the board routes one.
    struct Wiring {
        Pps::Output sdo;
        Pin sdo_pin;
        Pin sck;
        std::optional<Pps::Reg> sdi;
        Pin sdi_pin;
    };
    Spi(Device& dev, std::span<const RegSpec> regs, const char* name, Wiring wiring);
    static std::unique_ptr<Spi> spi1(Device& dev);
    static std::unique_ptr<Spi> spi2(Device& dev);

    // The part on this bus and the pin that selects it (active low).
    void connect(SpiTarget* target, Pin chip_select) {
        settle();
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

    // Hands the part every word that has ended by now.
    void settle() {
        if (!words_.empty()) settle(dev_.now());
    }
    // Whether words written are still to reach the part.
    bool owes_words() const { return !words_.empty(); }
    // Pins of `port` are about to change (`changed`): words that have ended go to the part
    // with the levels they shifted under; a chip select that changes cuts the word shifting.
    void pins_changing(Port port, uint32_t changed);

    bool on() const { return on_; }
    bool master() const { return clocking_.master; }
    bool enhanced() const { return enhanced_; }
    unsigned bits() const { return bits_; }
    Cycle cycles_per_bit() const { return cycles_per_bit_; }
    // Time the last word written ends shifting.
    Cycle busy_until() const { return last_end_; }
    uint64_t words() const { return words_sent_; }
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
    void decode_config();
    void settle(Cycle now);
    struct Word {
        Cycle start, end;
        uint32_t out;
        uint8_t bits;
        bool cut;  // its chip select changed while it shifted
    };
    void deliver(const Word& w);
    // The pin select as deliver() last looked it up.
    void look_up_routing();
    uint64_t routing_seen_ = ~0ull;
    bool sdo_routed_ = false, sdi_routed_ = false;
    std::optional<Pin> sdi_from_;  // the pin the data input takes
    [[gnu::cold, gnu::noinline]] void note(const char* what) { dev_.note_misuse(name_, what); }
    // Words in the transmit buffer, not yet shifting (`now`: after settle()).
    size_t waiting(Cycle now) const { return words_.size() - (!words_.empty() && words_.front().start <= now); }
    bool tx_full(size_t waiting) const { return enhanced_ ? waiting >= depth_ : waiting != 0; }
    const char* name_;
    Wiring wiring_;
    bool on_ = false, enhanced_ = false;
    unsigned bits_ = 8, depth_ = 1;
    Cycle cycles_per_bit_ = 2;
    SpiClocking clocking_;
    Cycle word_cycles_ = 16;  // one word on the bus
    uint32_t word_mask_ = 0xFF;
    SpiTarget* target_ = nullptr;
    Tap tap_;
    Pin cs_{PA, 0};
    Fifo<Word> words_;   // written, not yet handed to the part: start and end times only grow
    Fifo<uint32_t> rx_;  // received, not yet read
    size_t slave_waiting_ = 0;  // words written in slave mode (none ever shifts)
    Cycle last_end_ = 0;
    uint32_t last_rx_ = 0;
    bool overflow_ = false;
    bool lost_since_read_ = false;  // a word was lost to an overflow since the last buffer read
    uint64_t words_sent_ = 0;
    uint64_t writes_off_ = 0;
    // The status register stays as computed until this cycle, unless the CPU touches the
    // module first (0: compute it again).
    Cycle stat_until_ = 0;
};

}  // namespace sim
