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
// The baud clock select, at bit 23 in one source and bit 18 in another.
constexpr uint32_t kMclkSel = 1u << 23, kMclkSelOther = 1u << 18;
// SPIxCON: the data output not driven; framed mode and the master's slave select (not
// modelled). SPIxCON2: audio mode (not modelled).
constexpr uint32_t kDisSdo = 1u << 12, kFrmEn = 1u << 31, kMssEn = 1u << 28;
constexpr uint32_t kAudEn = 1u << 7;
}  // namespace

Spi::Spi(Device& dev, std::span<const RegSpec> regs, const char* name, Wiring wiring)
    : SfrModel(dev, regs), name_(name), wiring_(wiring) {}
// SPI1 drives the panel, which sends nothing back (its data-in line is not modelled: the
// module takes what the part returns); SPI2 the card, whose data comes back on RB13.
std::unique_ptr<Spi> Spi::spi1(Device& dev) {
    return std::make_unique<Spi>(dev, kSpi1, "SPI1", Wiring{Pps::Output::SDO1, {PA, 8}, {PB, 14}, std::nullopt, {}});
}
std::unique_ptr<Spi> Spi::spi2(Device& dev) {
    return std::make_unique<Spi>(dev, kSpi2, "SPI2", Wiring{Pps::Output::SDO2, {PA, 1}, {PB, 15}, Pps::SDI2R, {PB, 13}});
}

void Spi::drive_pins(PinLevels& out) const {
    if (!on_) return;
    if (!(val_[CON] & kDisSdo)) dev_.pps().drive_output(wiring_.sdo, false, out);
    out.put(wiring_.sck, val_[CON] & SPI_CKP);
}

// The mode bits of SPIxCON and the clock of SPIxBRG, decoded once at every change.
void Spi::decode_config() {
    uint32_t con = value(CON);
    on_ = con & SPI_ON;
    enhanced_ = con & SPI_ENHBUF;
    bits_ = (con & SPI_MODE32) ? 32 : (con & SPI_MODE16) ? 16 : 8;
    depth_ = !enhanced_ ? 1 : bits_ == 8 ? 16 : bits_ == 16 ? 8 : 4;
    // F_SCK = PBCLK / (2 (BRG + 1)), in device cycles.
    cycles_per_bit_ = 2 * (Cycle(value(BRG) & 0x1FF) + 1) * (kClockHz / kPeripheralClockHz);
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
    settle();
    SfrModel::reset();
    decode_config();
    words_.clear();
    rx_.clear();
    slave_waiting_ = 0;
    last_end_ = dev_.now();
    last_rx_ = 0;
    overflow_ = lost_since_read_ = false;
    stat_until_ = 0;
}

void Spi::settle(Cycle now) {
    while (!words_.empty() && words_.front().end <= now) {
        Word w = words_.front();
        words_.pop_front();
        deliver(w);
    }
}

// One word at the time it shifted: what the part's data pin carried, the part's answer (or
// the level of the pin the module listens to), the receive buffer.
void Spi::deliver(const Word& w) {
    uint32_t mask = w.bits == 32 ? 0xFFFFFFFFu : (1u << w.bits) - 1;
    uint32_t in = mask;
    if (!w.cut) {
        if (routing_seen_ != dev_.pps().changes()) look_up_routing();
        uint32_t out = w.out;
        if (!sdo_routed_) note("word sent with its data output not routed to the part's pin");
        if (!sdo_routed_ || (val_[CON] & kDisSdo)) out = dev_.pin(wiring_.sdo_pin) ? mask : 0;
        bool selected = !dev_.pin(cs_);
        if (target_) dev_.as_of(w.start, [&] { in = target_->exchange(out, w.bits, selected) & mask; });
        if (!sdi_routed_) {
            note("word received with its data input not routed from the part's pin");
            in = sdi_from_ && dev_.pin(*sdi_from_) ? mask : 0;
        }
    }
    if (tap_) tap_(w.start, w.out, in, w.bits, (w.end - w.start) / w.bits);
    if (rx_.size() >= depth_) {  // the receive buffer is full: the new word is lost
        overflow_ = lost_since_read_ = true;
        return;
    }
    rx_.push_back(in);
}

void Spi::look_up_routing() {
    const Pps& pps = dev_.pps();
    routing_seen_ = pps.changes();
    sdo_routed_ = pps.reaches(wiring_.sdo, wiring_.sdo_pin);
    sdi_from_ = wiring_.sdi ? pps.input_pin(*wiring_.sdi) : std::optional<Pin>(wiring_.sdi_pin);
    sdi_routed_ = sdi_from_ == wiring_.sdi_pin;
}

void Spi::pins_changing(Port port, uint32_t changed) {
    if (words_.empty()) return;
    Cycle now = dev_.now();
    settle(now);
    if (port != cs_.port || !(changed >> cs_.bit & 1) || words_.empty()) return;
    Word& w = words_.front();
    if (w.start < now && !w.cut) {
        w.cut = true;
        note("chip select changed while a word was shifting");
    }
}

// Words go out one after the other: start and end times only grow along the queue.
Cycle Spi::next_change() const {
    Cycle now = dev_.now();
    // Up to the time the status was last computed for, nothing changes.
    if (now < stat_until_) return stat_until_;
    for (size_t i = 0; i < words_.size(); i++) {
        const Word& w = words_[i];
        if (w.end > now) return w.start > now ? w.start : w.end;
    }
    return kNever;
}

void Spi::update_status() {
    Cycle now = dev_.now();
    if (now < stat_until_) return;
    settle(now);
    uint32_t stat = (val_[STAT] & SPIROV) | (overflow_ ? SPIROV : 0u);  // SPIROV is the only stored bit
    Cycle until = kNever;
    if (on_) {
        bool shifting;
        size_t tx;
        if (master()) {
            shifting = !words_.empty() && words_.front().start <= now;
            tx = waiting(now);
            if (!words_.empty()) until = shifting ? words_.front().end : words_.front().start;
        } else {  // a slave: the first word sits in the shift register, the others behind it
            shifting = false;
            tx = slave_waiting_ > 0 ? slave_waiting_ - 1 : 0;
        }
        size_t ready = rx_.size();
        bool empty_sr = !shifting && (master() || slave_waiting_ == 0);
        stat |= (tx_full(tx) ? SPITBF : 0u) | (tx == 0 ? SPITBE : 0u) | (ready >= depth_ ? SPIRBF : 0u) |
                (ready == 0 ? SPIRBE : 0u) | (empty_sr ? SRMT : 0u) | (shifting ? SPIBUSY : 0u) |
                uint32_t(tx < 31 ? tx : 31) << SPI_TXBUFELM_SHIFT | uint32_t(ready < 31 ? ready : 31) << SPI_RXBUFELM_SHIFT;
    }
    val_[STAT] = stat;
    stat_until_ = until;
}

[[gnu::flatten]] uint32_t Spi::read(size_t i) {
    if (i == BUF) {
        stat_until_ = 0;
        settle();
        if (lost_since_read_) {
            note("receive buffer read after words were lost to an overflow");
            lost_since_read_ = false;
        }
        if (!rx_.empty()) {
            last_rx_ = rx_.front();
            rx_.pop_front();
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
            settle();
            bool was_on = on(), was_master = master();
            uint32_t was_con = val_[CON];
            store(CON, v);
            decode_config();
            if (val_[CON] & kMclkSel) note("baud clock set to REFCLKO, which is not modelled (timed from PBCLK)");
            if (val_[CON] & kFrmEn) note("framed mode set, which is not modelled (words go out unframed)");
            if (val_[CON] & kMssEn) note("master slave select set, which is not modelled");
            if (val_[CON] & kMclkSelOther) dev_.note_doubt(name_, "bit 18 set: the baud clock select (REFCLKO) in one source");
            if (was_on && !on()) {  // switching off empties the buffers
                if (!words_.empty() || slave_waiting_) note("switched off with words on the bus (lost)");
                words_.clear();
                rx_.clear();
                last_end_ = std::min(last_end_, dev_.now());
                overflow_ = lost_since_read_ = false;
                slave_waiting_ = 0;
            } else if (on() && was_master != master() && (!words_.empty() || slave_waiting_)) {
                note("master mode changed with words on the bus (lost)");
                words_.clear();
                last_end_ = std::min(last_end_, dev_.now());
                slave_waiting_ = 0;
            }
            // The pins follow the module switching on or off, the clock's idle level and DISSDO.
            if ((was_con ^ val_[CON]) & (SPI_ON | SPI_CKP | kDisSdo)) dev_.refresh_pins();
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
            if (!master()) {
                if (tx_full(slave_waiting_ > 0 ? slave_waiting_ - 1 : 0)) {
                    note("word written while the transmit buffer was full (lost)");
                } else {
                    note("word written in slave mode: nothing clocks the bus, it waits");
                    slave_waiting_++;
                }
                break;
            }
            settle(now);
            if (tx_full(waiting(now))) {
                note("word written while the transmit buffer was full (lost)");
                break;
            }
            Cycle start = std::max(now, last_end_);
            last_end_ = start + word_cycles_;
            words_.push_back({start, last_end_, v & word_mask_, uint8_t(bits_), false});
            words_sent_++;
            break;
        }
        default:
            store(i, v);
            if (i == BRG) decode_config();
            if (i == CON2 && (val_[CON2] & kAudEn)) note("audio mode set, which is not modelled");
    }
}

}  // namespace sim
