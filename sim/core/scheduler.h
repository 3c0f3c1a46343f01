// Virtual time and the event scheduler of the virtual device.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>

namespace sim {

// Device time, in cycles of the 24 MHz system clock. The peripheral bus runs at the same rate
// (PBDIV 1:1). The configuration words choose the clock; words that choose another one are
// refused, not run at the wrong speed (pic32/osc.h).
using Cycle = uint64_t;
inline constexpr Cycle kClockHz = 24'000'000;
inline constexpr Cycle kPeripheralClockHz = kClockHz;
inline constexpr Cycle kNever = UINT64_MAX;

constexpr Cycle from_us(uint64_t us) { return us * (kClockHz / 1'000'000); }
constexpr Cycle from_ms(uint64_t ms) { return ms * (kClockHz / 1'000); }
constexpr double to_seconds(Cycle c) { return double(c) / double(kClockHz); }

// Events due on the same cycle run in the order of their class (hardware first, then board
// inputs, then script steps) and, within a class, in the order they were scheduled.
enum class EventClass : uint8_t { Hardware = 0, Input = 1, Script = 2 };

class Scheduler {
public:
    using Id = uint64_t;

    Id at(Cycle when, EventClass cls, std::function<void()> fn);
    bool cancel(Id id);
    Cycle next_time() const { return events_.empty() ? kNever : events_.begin()->first.when; }
    size_t pending() const { return events_.size(); }
    // Runs every event due at or before `now`, including those that due events schedule.
    void run_due(Cycle now);
    void clear();

private:
    struct Key {
        Cycle when;
        uint8_t cls;
        Id seq;
        bool operator<(const Key& o) const {
            if (when != o.when) return when < o.when;
            if (cls != o.cls) return cls < o.cls;
            return seq < o.seq;
        }
    };
    std::map<Key, std::function<void()>> events_;
    std::unordered_map<Id, Key> keys_;
    Id next_ = 1;
};

}  // namespace sim
