// The five push buttons and the power button. Each pulls its line high while pressed, which
// the chip sees while that pin is an input; released, the line rests low (its pull-down, or for
// button 4 on RA1, which has none, the board).
#pragma once
#include <array>
#include <optional>
#include <string_view>

#include "device.h"

namespace sim {

enum class Button : uint8_t { B1 = 0, B2, B3, B4, B5, Power };
inline constexpr size_t kButtons = 6;
Pin button_pin(Button b);
const char* button_name(Button b);
std::optional<Button> parse_button(std::string_view s);  // "1".."5", "power"

class Buttons {
public:
    explicit Buttons(Device& dev);
    void set(Button b, bool down);
    bool down(Button b) const { return down_[size_t(b)]; }
    // Scheduled input: down at `at`, up again `hold` cycles later.
    void press(Button b, Cycle at, Cycle hold);
    void hold_at(Button b, Cycle at);
    void release_at(Button b, Cycle at);

private:
    Device& dev_;
    std::array<bool, kButtons> down_{};
};

}  // namespace sim
