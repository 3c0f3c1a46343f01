// The hand-held: the chip with everything the board connects to it.
#pragma once
#include "device.h"
#include "parts/buttons.h"
#include "parts/slot.h"

namespace sim {

struct Handheld {
    explicit Handheld(DeviceConfig cfg = {}) : dev(cfg), buttons(dev), slot(dev) {}
    Device dev;
    Buttons buttons;
    CardSlot slot;
};

}  // namespace sim
