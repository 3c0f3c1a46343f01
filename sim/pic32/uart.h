// UART2: its registers; each byte written for transmission while it is on and U2TX is routed
// to RB0, where the board's console listens, goes to a listener.
#pragma once
#include <functional>

#include "board/bits.h"
#include "core/sfr.h"
#include "device.h"

namespace sim {

class Uart : public SfrModel {
public:
    explicit Uart(Device& dev);
    enum Reg { MODE = 0, STA, TXREG, RXREG, BRG };
    uint32_t read(size_t i) override;
    void write(size_t i, uint32_t v) override;
    // Called with every byte transmitted, as it is written.
    void set_transmit_listener(std::function<void(char)> fn) { on_transmit_ = std::move(fn); }
    // U2TX idles high while the UART is on.
    bool drives_pins() const override { return true; }
    void drive_pins(PinLevels& out) const override;

private:
    std::function<void(char)> on_transmit_;
};

}  // namespace sim
