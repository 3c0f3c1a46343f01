// Pin traces: a Value Change Dump (IEEE 1364 VCD) of the board's signals, stamped with device
// time (1 ns resolution; a cycle of the 24 MHz clock is 41.7 ns), for GTKWave, PulseView or
// sigrok-cli. The signals:
//   led, power_down, card_cs_sense (RA0: the card's chip select, and card sense while an input),
//   panel_cs_button2, panel_dc_button1, panel_reset, sck1, sdo1_button3, sck2, sdo2_button4,
//   button5, power_button   each a line's level (buttons 1 to 4 share their lines with the
//                           panel and the SPI outputs);
//   spi1_out, spi1_in, spi2_out, spi2_in   each word on a bus as a bus value while it shifts
//                           (high impedance between words);
//   spi1_bits, spi2_bits   clock, data out and data in as bit edges (scopes of three wires; not
//                           in the default set, as they are many).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "handheld.h"

namespace sim {

class VcdWriter {
public:
    // The signals named in `signals` (all but the bit edges when empty); false with the reason
    // for an unknown name.
    bool start(Handheld& hh, const std::vector<std::string>& signals, std::string* error);
    // Writes the trace up to now.
    bool write(const std::string& path, std::string* error) const;
    static std::vector<std::string> signal_names();

private:
    struct Var {
        std::string scope, name;
        unsigned width;
        std::string id;
        std::string initial;
    };
    struct Change {
        Cycle at;
        uint32_t var;
        std::string value;  // "0", "1", or a vector "b1010", "bz"
    };
    uint32_t add_var(const std::string& scope, const std::string& name, unsigned width, const std::string& initial);
    void note(Cycle at, uint32_t var, std::string value) { changes_.push_back({at, var, std::move(value)}); }
    std::vector<Var> vars_;
    std::vector<Change> changes_;
    Cycle start_ = 0, end_ = 0;
    const Device* dev_ = nullptr;
};

}  // namespace sim
