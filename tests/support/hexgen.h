// The Intel HEX writer of the tests: records byte by byte as the test wants them, correct or
// deliberately broken, files as lists of records in the given order, and whole application
// files in the shape the bootloader expects.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace hexgen {

using Bytes = std::vector<uint8_t>;

// One record ":LLAAAATT<data>CC" with its checksum, followed by `eol`.
std::string record(uint8_t type, uint16_t addr, const Bytes& data, const std::string& eol = "\r\n");
// The same with the length field given separately (it may disagree with the data).
std::string record_len(uint8_t length, uint8_t type, uint16_t addr, const Bytes& data,
                       const std::string& eol = "\r\n");

// A record as data, for files written as lists: `file(id_records() + app + {eof()})`.
struct Rec {
    uint32_t addr16;  // the record's 16-bit address field
    uint8_t type;
    Bytes data;
};
// One record line, LF-terminated, with its correct checksum (or `bad_sum` added to it).
std::string line(const Rec& r, uint8_t bad_sum = 0);
inline Rec ela(uint32_t upper) { return {0, 4, {uint8_t(upper >> 8), uint8_t(upper)}}; }
inline Rec data(uint32_t addr16, Bytes d) { return {addr16, 0, std::move(d)}; }
inline Rec eof() { return {0, 1, {}}; }
// The App ID record: DEVCFG3 with the user ID bytes `hi`, `lo` (48 42 for the right ID).
inline std::vector<Rec> id_records(uint8_t hi = 0x48, uint8_t lo = 0x42) {
    return {ela(0x1FC0), data(0x0BF0, {hi, lo, 0xFF, 0xCF, 0xF9, 0xFF, 0xFA, 0xFF})};
}
std::string file(const std::vector<Rec>& recs);
inline Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Appends b to a.
inline std::vector<Rec> operator+(std::vector<Rec> a, const std::vector<Rec>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Builds a file record by record; data() emits an extended linear address record whenever the
// upper 16 address bits change and splits at `max_record` bytes.
class Writer {
public:
    explicit Writer(size_t max_record = 16) : max_(max_record) {}
    Writer& ela(uint16_t hi);
    Writer& data(uint32_t addr, const Bytes& bytes);
    Writer& eof();
    Writer& raw(const std::string& text);
    const std::string& text() const { return text_; }
    Bytes bytes() const { return Bytes(text_.begin(), text_.end()); }

private:
    size_t max_;
    std::string text_;
    int hi_ = -1;
};

// The configuration-word records an application file starts with: DEVCFG3 at 0x1FC00BF0 with
// the App ID in its first two data bytes (0x48, 0x42 for 0x4842), then DEVCFG2..DEVCFG0.
Writer& config_records(Writer& w, uint16_t app_id = 0x4842);

// A whole application file: configuration records, `image` from 0x1D008000 (bytes equal to
// 0xFF between runs of data are left out), and the end record.
std::string app_file(const Bytes& image, uint16_t app_id = 0x4842, size_t max_record = 16);

// The checksum the bootloader computes over the application region holding `image` from
// 0x1D008000, every other byte erased.
uint32_t region_sum(const Bytes& image);

}  // namespace hexgen
