// Durations of device time as scripts and the command line write them: a number with a unit,
// "250us", "10ms", "1.5s", "2min", "1h". Device time is counted in cycles of the 24 MHz clock.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/scheduler.h"

namespace sim::script {

// The duration in cycles, rounded to the nearest cycle; nullopt when the text is not a
// non-negative number followed by one of the units us, ms, s, min, h (or the value overflows).
std::optional<Cycle> parse_duration(std::string_view text);

// Device time in seconds with millisecond digits, "12.345s".
std::string format_time(Cycle t);

}  // namespace sim::script
