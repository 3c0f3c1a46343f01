// A small Intel HEX writer for tests: records written exactly as given, in the given order,
// so that a test can make files the device must refuse or treat specially.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace hexgen {

struct Rec {
    uint32_t addr16;  // the record's 16-bit address field
    uint8_t type;
    std::vector<uint8_t> data;
};

// One record line with its correct checksum (or `bad_sum` added to it).
inline std::string line(const Rec& r, uint8_t bad_sum = 0) {
    char b[8];
    std::string s;
    std::snprintf(b, sizeof b, ":%02X", unsigned(r.data.size()));
    s += b;
    std::snprintf(b, sizeof b, "%04X", r.addr16 & 0xFFFF);
    s += b;
    std::snprintf(b, sizeof b, "%02X", r.type);
    s += b;
    uint8_t sum = uint8_t(r.data.size() + (r.addr16 >> 8) + r.addr16 + r.type);
    for (uint8_t v : r.data) {
        std::snprintf(b, sizeof b, "%02X", v);
        s += b;
        sum = uint8_t(sum + v);
    }
    std::snprintf(b, sizeof b, "%02X", uint8_t(-sum + bad_sum));
    return s + b + "\n";
}

inline Rec ela(uint32_t upper) { return {0, 4, {uint8_t(upper >> 8), uint8_t(upper)}}; }
inline Rec data(uint32_t addr16, std::vector<uint8_t> d) { return {addr16, 0, std::move(d)}; }
inline Rec eof() { return {0, 1, {}}; }

// The App ID record: DEVCFG3 with the user ID bytes `hi`, `lo` (48 42 for the right ID).
inline std::vector<Rec> id_records(uint8_t hi = 0x48, uint8_t lo = 0x42) {
    return {ela(0x1FC0), data(0x0BF0, {hi, lo, 0xFF, 0xCF, 0xF9, 0xFF, 0xFA, 0xFF})};
}

inline std::string file(const std::vector<Rec>& recs) {
    std::string s;
    for (const Rec& r : recs) s += line(r);
    return s;
}

inline std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Appends b to a.
inline std::vector<Rec> operator+(std::vector<Rec> a, const std::vector<Rec>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace hexgen
