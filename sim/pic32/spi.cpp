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

Spi::Spi(Device& dev, std::span<const RegSpec> regs, const char* name) : SfrModel(dev, regs), name_(name) {}
std::unique_ptr<Spi> Spi::spi1(Device& dev) { return std::make_unique<Spi>(dev, kSpi1, "SPI1"); }
std::unique_ptr<Spi> Spi::spi2(Device& dev) { return std::make_unique<Spi>(dev, kSpi2, "SPI2"); }

// The mode bits of SPIxCON and the clock of SPIxBRG, decoded once at every change.
void Spi::decode_config() {
    uint32_t con = value(CON);
    on_ = con & 0x8000;
    enhanced_ = con & 0x10000;
    bits_ = (con & (1u << 11)) ? 32 : (con & (1u << 10)) ? 16 : 8;
    depth_ = !enhanced_ ? 1 : bits_ == 8 ? 16 : bits_ == 16 ? 8 : 4;
    cycles_per_bit_ = 2 * (Cycle(value(BRG) & 0x1FF) + 1);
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
    while (!tx_start_.empty() && tx_start_.front() <= now) tx_start_.pop_front();
    while (rx_ready_ < rx_.size() && rx_[rx_ready_].ready <= now) rx_ready_++;
    size_t ready = rx_ready_;
    uint32_t stat = val_[STAT] & 0x40;  // SPIROV is the only stored bit
    if (overflow_) stat |= 0x40;
    if (on_) {
        size_t depth = depth_;
        bool tbf = enhanced_ ? tx_start_.size() >= depth : !tx_start_.empty();
        if (tbf) stat |= 1u << 1;
        if (tx_start_.empty()) stat |= 1u << 3;  // SPITBE
        if (ready >= depth) stat |= 1u << 0;  // SPIRBF
        if (ready == 0) stat |= 1u << 5;       // SPIRBE
        if (now >= last_end_) stat |= 1u << 7;  // SRMT
        if (now < last_end_) stat |= 1u << 11;  // SPIBUSY
        stat |= uint32_t(std::min<size_t>(tx_start_.size(), 31)) << 16;
        stat |= uint32_t(std::min<size_t>(ready, 31)) << 24;
    }
    val_[STAT] = stat;
    // The next change: the next word to start, the next to arrive, the end of the last.
    Cycle t = tx_start_.empty() ? kNever : tx_start_.front();
    if (ready < rx_.size()) t = std::min(t, rx_[ready].ready);
    if (last_end_ > now) t = std::min(t, last_end_);
    stat_until_ = t;
}

uint32_t Spi::read(size_t i) {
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
            store(CON, v);
            decode_config();
            if (was_on && !on()) {  // switching off empties the buffers
                tx_start_.clear();
                rx_.clear();
                rx_ready_ = 0;
                last_end_ = std::min(last_end_, dev_.now());
                overflow_ = false;
            }
            if (was_on != on()) dev_.refresh_pins();
            break;
        }
        case STAT:
            if (!(v & 0x40)) overflow_ = false;  // only SPIROV can be cleared
            val_[STAT] &= ~0x40u;
            break;
        case BUF: {
            if (!on()) {
                writes_off_++;
                break;
            }
            Cycle now = dev_.now();
            unsigned n = bits_;
            Cycle start = std::max(now, last_end_);
            Cycle end = start + n * cycles_per_bit_;
            last_end_ = end;
            tx_start_.push_back(start);
            uint32_t mask = n == 32 ? 0xFFFFFFFFu : (1u << n) - 1;
            bool selected = !dev_.pin(cs_);
            uint32_t in = target_ ? target_->exchange(v & mask, n, selected) : mask;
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
