// A pin of the chip: its port and bit.
#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace sim {

enum Port : uint8_t { PA = 0, PB = 1, PC = 2 };
struct Pin {
    Port port;
    uint8_t bit;
    bool operator==(const Pin&) const = default;
};
std::string pin_name(Pin p);

// Levels on pins, by port: the pins in `mask`, at the levels in `level`.
struct PinLevels {
    std::array<uint32_t, 3> mask{}, level{};
    // (Of two drivers of one pin, the high one wins.)
    void put(Pin p, bool high) {
        mask[p.port] |= 1u << p.bit;
        if (high) level[p.port] |= 1u << p.bit;
    }
};

}  // namespace sim
