#include "slot.h"

#include "pic32/spi.h"

namespace sim {

CardSlot::CardSlot(Device& dev) : dev_(dev) { dev_.spi2().connect(this, kChipSelect); }

void CardSlot::insert(std::shared_ptr<Card> card) {
    if (card_) card_->set_ejector(nullptr);
    card_ = std::move(card);
    // A card that takes itself out (a fault on demand) leaves the slot once the exchange under
    // way has ended.
    if (card_) {
        Card* self = card_.get();
        self->set_ejector([this, self] {
            dev_.schedule(dev_.now(), EventClass::Input, [this, self] {
                if (card_.get() == self) remove();
            });
        });
    }
    // The card itself is on the bus while there is one; an empty slot answers for it.
    dev_.spi2().connect(card_ ? card_.get() : static_cast<SpiTarget*>(this), kChipSelect);
    dev_.drive(kChipSelect, card_ ? std::optional<bool>(true) : std::nullopt);
}

void CardSlot::remove() { insert(nullptr); }

uint32_t CardSlot::exchange(uint32_t mosi, unsigned bits, bool selected) {
    uint32_t ones = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    if (!card_) return ones;
    return card_->exchange(mosi, bits, selected);
}

}  // namespace sim
