// The hand-held: the chip with everything the board connects to it.
#pragma once
#include "device.h"
#include "pic32/intc.h"
#include "pic32/nvm.h"
#include "pic32/pmp.h"
#include "pic32/ports.h"
#include "pic32/pps.h"
#include "pic32/resetctl.h"
#include "pic32/spi.h"
#include "pic32/timer.h"
#include "pic32/uart.h"
#include "pic32/wdt.h"
#include "parts/buttons.h"
#include "parts/panel.h"
#include "parts/slot.h"

namespace sim {

struct Handheld {
    explicit Handheld(DeviceConfig cfg = {}) : dev(cfg), buttons(dev), slot(dev), panel(dev) {}
    Device dev;
    Buttons buttons;
    CardSlot slot;
    Panel panel;
};

}  // namespace sim
