#include "duration.h"

#include <cstdio>

namespace sim::script {
namespace {

struct Unit {
    std::string_view name;
    Cycle cycles;
};
constexpr Unit kUnits[] = {
    {"us", kClockHz / 1'000'000}, {"ms", kClockHz / 1'000}, {"s", kClockHz},
    {"min", 60 * kClockHz},       {"h", 3600 * kClockHz},
};

}  // namespace

std::optional<Cycle> parse_duration(std::string_view text) {
    size_t i = 0;
    Cycle whole = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++, digits++) {
        if (__builtin_mul_overflow(whole, Cycle(10), &whole)) return std::nullopt;
        if (__builtin_add_overflow(whole, Cycle(text[i] - '0'), &whole)) return std::nullopt;
    }
    // Up to 12 fraction digits are kept (finer than a cycle for every unit); more are ignored.
    Cycle frac = 0, scale = 1;
    if (i < text.size() && text[i] == '.') {
        i++;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++, digits++)
            if (scale < 1'000'000'000'000ull) {
                frac = frac * 10 + Cycle(text[i] - '0');
                scale *= 10;
            }
    }
    if (digits == 0) return std::nullopt;
    std::string_view unit = text.substr(i);
    for (const Unit& u : kUnits) {
        if (unit != u.name) continue;
        Cycle c;
        if (__builtin_mul_overflow(whole, u.cycles, &c)) return std::nullopt;
        // frac < scale <= 1e12 and u.cycles <= 8.64e10: the product needs more than 64 bits.
        unsigned __int128 part = (unsigned __int128)frac * u.cycles + scale / 2;
        Cycle fc = Cycle(part / scale);
        if (__builtin_add_overflow(c, fc, &c)) return std::nullopt;
        return c;
    }
    return std::nullopt;
}

std::string format_time(Cycle t) {
    char buf[32];
    Cycle ms = (t + kClockHz / 2000) / (kClockHz / 1000);
    std::snprintf(buf, sizeof buf, "%llu.%03llus", (unsigned long long)(ms / 1000), (unsigned long long)(ms % 1000));
    return buf;
}

}  // namespace sim::script
