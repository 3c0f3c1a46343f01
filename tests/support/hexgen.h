// A small Intel HEX writer for tests: records byte by byte as the test wants them, correct or
// deliberately broken, and whole application files in the shape the bootloader expects.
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
