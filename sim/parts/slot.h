// The card slot. A card in the slot pulls RA0 high, which the chip reads while RA0 is an input
// (card sense); RA0 as an output is the card's chip select. An empty slot answers every SPI2
// word with all ones (MISO floats high).
#pragma once
#include <memory>

#include "device.h"

namespace sim {

class CardSlot : public SpiTarget {
public:
    explicit CardSlot(Device& dev);
    void insert(std::shared_ptr<SpiTarget> card);
    void remove();
    bool occupied() const { return card_ != nullptr; }
    SpiTarget* card() const { return card_.get(); }
    uint32_t exchange(uint32_t mosi, unsigned bits, bool selected) override;
    static constexpr Pin kChipSelect{PA, 0};

private:
    Device& dev_;
    std::shared_ptr<SpiTarget> card_;
};

}  // namespace sim
