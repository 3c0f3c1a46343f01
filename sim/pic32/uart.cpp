#include "uart.h"

#include "pps.h"

namespace sim {
namespace {
const RegSpec kRegs[] = {
    {"U2MODE", 0x1F806200, 0, 0xBFFF, true},
    {"U2STA", 0x1F806210, 0x110, 0x01FFFFEE, true},
    {"U2TXREG", 0x1F806220, 0, 0x1FF, false},
    {"U2RXREG", 0x1F806230, 0, 0, false},
    {"U2BRG", 0x1F806240, 0, 0xFFFF, true},
};
constexpr Pin kConsolePin{PB, 0};
}  // namespace

Uart::Uart(Device& dev) : SfrModel(dev, kRegs) {}

void Uart::drive_pins(PinLevels& out) const {
    if (value(MODE) & UART_ON) dev_.pps().drive_output(Pps::Output::U2TX, true, out);
}

uint32_t Uart::read(size_t i) {
    if (i == STA) return (val_[STA] & ~0x203u) | 0x100u;  // TRMT: nothing is ever waiting
    return val_[i];
}

void Uart::write(size_t i, uint32_t v) {
    if (i == TXREG) {
        if ((val_[MODE] & UART_ON) && (val_[STA] & UTXEN)) {
            // The console is wired to RB0: a byte goes nowhere while U2TX is not routed there.
            if (!dev_.pps().reaches(Pps::Output::U2TX, kConsolePin)) {
                dev_.note_misuse("UART2", "byte sent with U2TX not routed to RB0 (the console)");
                return;
            }
            if (on_transmit_) on_transmit_(char(v & 0xFF));
        }
        return;
    }
    store(i, v);
    if (i == MODE) dev_.refresh_pins();
}

}  // namespace sim
