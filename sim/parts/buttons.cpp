#include "buttons.h"

namespace sim {

Pin button_pin(Button b) {
    static const Pin pins[] = {{PC, 0}, {PC, 1}, {PA, 8}, {PA, 1}, {PA, 9}, {PA, 7}};
    return pins[size_t(b)];
}

const char* button_name(Button b) {
    static const char* const names[] = {"1", "2", "3", "4", "5", "power"};
    return names[size_t(b)];
}

std::optional<Button> parse_button(std::string_view s) {
    for (size_t i = 0; i < kButtons; i++)
        if (s == button_name(Button(i))) return Button(i);
    return std::nullopt;
}

Buttons::Buttons(Device& dev) : dev_(dev) {
    for (size_t i = 0; i < kButtons; i++) set(Button(i), false);
}

void Buttons::set(Button b, bool down) {
    down_[size_t(b)] = down;
    if (down)
        dev_.drive(button_pin(b), true);
    else if (b == Button::B4)
        dev_.drive(button_pin(b), false);  // the board holds RA1 low
    else
        dev_.drive(button_pin(b), std::nullopt);
}

void Buttons::press(Button b, Cycle at, Cycle hold) {
    hold_at(b, at);
    release_at(b, at + hold);
}

void Buttons::hold_at(Button b, Cycle at) {
    dev_.schedule(at, EventClass::Input, [this, b] { set(b, true); });
}

void Buttons::release_at(Button b, Cycle at) {
    dev_.schedule(at, EventClass::Input, [this, b] { set(b, false); });
}

}  // namespace sim
