#include "spi.h"

#include <algorithm>

namespace sim {
namespace {
const RegSpec kSpi1[] = {
    {"SPI1CON", 0x1F805800, 0, 0xFFFFBFFF, true},
    {"SPI1STAT", 0x1F805810, 0, 0x40, true},
    {"SPI1BUF", 0x1F805820, 0, 0xFFFFFFFF, false},
    {"SPI1BRG", 0x1F805830, 0, 0x1FF, true},
    {"SPI1CON2", 0x1F805840, 0, 0x9F8B, true},
};
const RegSpec kSpi2[] = {
    {"SPI2CON", 0x1F805A00, 0, 0xFFFFBFFF, true},
    {"SPI2STAT", 0x1F805A10, 0, 0x40, true},
    {"SPI2BUF", 0x1F805A20, 0, 0xFFFFFFFF, false},
    {"SPI2BRG", 0x1F805A30, 0, 0x1FF, true},
    {"SPI2CON2", 0x1F805A40, 0, 0x9F8B, true},
};
}  // namespace

Spi::Spi(Device& dev, std::span<const RegSpec> regs, const char* name, Pps::Output sdo, Pin sck)
    : SfrModel(dev, regs), name_(name), sdo_(sdo), sck_(sck) {}
std::unique_ptr<Spi> Spi::spi1(Device& dev) {
    return std::make_unique<Spi>(dev, kSpi1, "SPI1", Pps::Output::SDO1, Pin{PB, 14});
}
std::unique_ptr<Spi> Spi::spi2(Device& dev) {
    return std::make_unique<Spi>(dev, kSpi2, "SPI2", Pps::Output::SDO2, Pin{PB, 15});
}

void Spi::drive_pins(PinLevels& out) const {
    if (!on_) return;
    dev_.pps().drive_output(sdo_, false, out);
    out.put(sck_, val_[CON] & SPI_CKP);
}

// The mode bits of SPIxCON and the clock of SPIxBRG, decoded once at every change.
void Spi::decode_config() {
    uint32_t con = value(CON);
    on_ = con & SPI_ON;
    enhanced_ = con & SPI_ENHBUF;
    bits_ = (con & SPI_MODE32) ? 32 : (con & SPI_MODE16) ? 16 : 8;
    depth_ = !enhanced_ ? 1 : bits_ == 8 ? 16 : bits_ == 16 ? 8 : 4;
    cycles_per_bit_ = 2 * (Cycle(value(BRG) & 0x1FF) + 1);
    word_cycles_ = bits_ * cycles_per_bit_;
    word_mask_ = bits_ == 32 ? 0xFFFFFFFFu : (1u << bits_) - 1;
    SpiClocking now;
    if (on_) {
        now.sck_hz = uint32_t(kClockHz / cycles_per_bit_);
        // CKE is the inverse of the clock phase.
        now.mode = uint8_t((con & SPI_CKP ? 2 : 0) + (con & SPI_CKE ? 0 : 1));
        now.master = con & SPI_MSTEN;
    }
    if (now != clocking_) {
        clocking_ = now;
        if (target_) target_->clocking(clocking_);
    }
}

void Spi::reset() {
    SfrModel::reset();
    decode_config();
    tx_start_.clear();
    rx_.clear();
    rx_ready_ = 0;
    last_end_ = dev_.now();
    last_rx_ = 0;
    overflow_ = false;
    stat_until_ = 0;
}

// Words go out one after the other: start and ready times only grow along the queues, so the
// first one still to come is the earliest.
Cycle Spi::next_change() const {
    Cycle now = dev_.now();
    // Up to the time the status was last computed for, nothing changes.
    if (now < stat_until_) return stat_until_;
    size_t i = 0;
    while (i < tx_start_.size() && tx_start_[i] <= now) i++;
    Cycle t = i < tx_start_.size() ? tx_start_[i] : kNever;
    size_t r = rx_ready_;
    while (r < rx_.size() && rx_[r].ready <= now) r++;
    if (r < rx_.size()) t = std::min(t, rx_[r].ready);
    if (last_end_ > now) t = std::min(t, last_end_);
    return t;
}

void Spi::update_status() {
    Cycle now = dev_.now();
    if (now < stat_until_) return;
    if (now >= last_end_) {  // the bus is idle: every word has gone out and come in
        tx_start_.clear();
        size_t ready = rx_.size();
        rx_ready_ = ready;
        uint32_t stat = (val_[STAT] & SPIROV) | (overflow_ ? SPIROV : 0u);
        if (on_)
            stat |= SPITBE | SRMT | (ready >= depth_ ? SPIRBF : 0u) | (ready == 0 ? SPIRBE : 0u) |
                    uint32_t(ready < 31 ? ready : 31) << SPI_RXBUFELM_SHIFT;
        val_[STAT] = stat;
        stat_until_ = kNever;
        return;
    }
    size_t tx = tx_start_.size();
    while (tx && tx_start_.front() <= now) {
        tx_start_.pop_front();
        tx--;
    }
    size_t n = rx_.size(), ready = rx_ready_;
    while (ready < n && rx_[ready].ready <= now) ready++;
    rx_ready_ = ready;
    // A word is still on the bus.
    uint32_t stat = (val_[STAT] & SPIROV) | (overflow_ ? SPIROV : 0u);  // SPIROV is the only stored bit
    if (on_) {
        bool tbf = enhanced_ ? tx >= depth_ : tx != 0;
        stat |= (tbf ? SPITBF : 0u) | (tx == 0 ? SPITBE : 0u) | (ready >= depth_ ? SPIRBF : 0u) |
                (ready == 0 ? SPIRBE : 0u) | SPIBUSY | uint32_t(tx < 31 ? tx : 31) << SPI_TXBUFELM_SHIFT |
                uint32_t(ready < 31 ? ready : 31) << SPI_RXBUFELM_SHIFT;
    }
    val_[STAT] = stat;
    // The next change: the next word to start, the next to arrive, the end of the last.
    Cycle t = last_end_;
    if (tx && tx_start_.front() < t) t = tx_start_.front();
    if (ready < n && rx_[ready].ready < t) t = rx_[ready].ready;
    stat_until_ = t;
}

[[gnu::flatten]] uint32_t Spi::read(size_t i) {
    if (i == BUF) {
        stat_until_ = 0;
        if (!rx_.empty() && rx_.front().ready <= dev_.now()) {
            last_rx_ = rx_.front().value;
            pop_rx();
        }
        return last_rx_;
    }
    if (i == STAT) {
        update_status();
        dev_.hold(regs_[STAT].addr, val_[STAT], stat_until_);
    }
    return val_[i];
}

void Spi::write(size_t i, uint32_t v) {
    stat_until_ = 0;
    switch (i) {
        case CON: {
            bool was_on = on();
            uint32_t was_idle_high = val_[CON] & SPI_CKP;
            store(CON, v);
            decode_config();
            if (was_on && !on()) {  // switching off empties the buffers
                tx_start_.clear();
                rx_.clear();
                rx_ready_ = 0;
                last_end_ = std::min(last_end_, dev_.now());
                overflow_ = false;
            }
            // The pins follow the module switching on or off and the clock's idle level.
            if (was_on != on() || (on() && was_idle_high != (val_[CON] & SPI_CKP))) dev_.refresh_pins();
            break;
        }
        case STAT:
            if (!(v & SPIROV)) overflow_ = false;  // only SPIROV can be cleared
            val_[STAT] &= ~SPIROV;
            break;
        case BUF: {
            if (!on()) {
                writes_off_++;
                break;
            }
            Cycle now = dev_.now();
            Cycle start = std::max(now, last_end_);
            Cycle end = start + word_cycles_;
            last_end_ = end;
            tx_start_.push_back(start);
            uint32_t mask = word_mask_;
            bool selected = !dev_.pin(cs_);
            uint32_t in = target_ ? target_->exchange(v & mask, bits_, selected) : mask;
            if (tap_) tap_(start, v & mask, in & mask, bits_, cycles_per_bit_);
            rx_.push_back({end, in & mask});
            if (rx_.size() > depth_) {  // the receive buffer is full: the oldest word is lost
                pop_rx();
                overflow_ = true;
            }
            words_++;
            break;
        }
        default:
            store(i, v);
            if (i == BRG) decode_config();
    }
}

}  // namespace sim
