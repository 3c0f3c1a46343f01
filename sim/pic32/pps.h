// Peripheral pin select: the input and output mapping registers the board uses. Each holds a
// 4-bit code; SDO1, SDO2 and U2TX reach their pins through these, and SDI2 and U2RX take the
// pin their code selects. An output routed to no pin carries nothing: the pin stays a plain
// GPIO. The registers can be written only while CFGCON.IOLOCK is 0 (osc.h); a write while it
// is set is refused and noted as misuse.
// Input codes 0-7 select a pin of the register's group; the codes above 7 are reserved and
// select no pin here: an input on none reads low (the sources do not say what such an input
// reads; low is the level of an input that nothing drives inside the chip).
#pragma once
#include <optional>

#include "core/sfr.h"
#include "device.h"

namespace sim {

class Pps : public SfrModel {
public:
    explicit Pps(Device& dev);
    enum Reg { U2RXR = 0, SDI2R, RPA1R, RPA8R, RPB0R };
    uint32_t code(Reg r) const { return value(r) & 0xF; }
    // The remappable outputs the board uses.
    enum class Output : uint8_t { SDO1, SDO2, U2TX };
    // Puts `level` on every pin that `output` is mapped to.
    void drive_output(Output output, bool level, PinLevels& out) const;
    // Whether `output` is mapped to `pin`.
    bool reaches(Output output, Pin pin) const;
    // The pin an input register's code selects (nullopt: a reserved code, no pin).
    std::optional<Pin> input_pin(Reg input) const;
    void reset() override {
        SfrModel::reset();
        changes_++;
    }
    void write(size_t i, uint32_t v) override;
    // Counts the changes of the mapping (a model that keeps what it looked up asks again when
    // this moves).
    uint64_t changes() const { return changes_; }

private:
    uint64_t changes_ = 0;
};

}  // namespace sim
