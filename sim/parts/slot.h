// The card slot. A card in the slot pulls RA0 high, which the chip reads while RA0 is an input
// (card sense); RA0 as an output is the card's chip select. An empty slot answers every SPI2
// word with all ones (MISO floats high).
#pragma once
#include <functional>
#include <memory>

#include "device.h"

namespace sim {

// What goes into the slot: a card on SPI2. A card that can take itself out (a fault on demand)
// is handed the slot's way of doing so.
class Card : public SpiTarget {
public:
    // `eject` takes the card out once the exchange under way has ended; empty: out of the slot.
    virtual void set_ejector(std::function<void()> eject) { (void)eject; }
};

class CardSlot : public SpiTarget {
public:
    explicit CardSlot(Device& dev);
    void insert(std::shared_ptr<Card> card);
    void remove();
    bool occupied() const { return card_ != nullptr; }
    Card* card() const { return card_.get(); }
    uint32_t exchange(uint32_t mosi, unsigned bits, bool selected) override;
    static constexpr Pin kChipSelect{PA, 0};

private:
    Device& dev_;
    std::shared_ptr<Card> card_;
};

}  // namespace sim
