#include "slot.h"

#include "pic32/spi.h"

namespace sim {

CardSlot::CardSlot(Device& dev) : dev_(dev) { dev_.spi2().connect(this, kChipSelect); }

void CardSlot::insert(std::shared_ptr<SpiTarget> card) {
    card_ = std::move(card);
    dev_.drive(kChipSelect, card_ ? std::optional<bool>(true) : std::nullopt);
}

void CardSlot::remove() { insert(nullptr); }

uint32_t CardSlot::exchange(uint32_t mosi, unsigned bits, bool selected) {
    uint32_t ones = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    if (!card_) return ones;
    return card_->exchange(mosi, bits, selected);
}

}  // namespace sim
