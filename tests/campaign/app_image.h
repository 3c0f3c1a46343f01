// Test applications for the campaign: Intel HEX text as an application developer's tools would
// write it (configuration-word records first, with the App ID in the record at 0x1FC00BF0), and
// the application region the bootloader must end up with after loading it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace campaign {

inline constexpr uint32_t kAppBase = 0x1D008000, kAppEnd = 0x1D040000, kSumWord = 0x1D03FFFC;
inline constexpr uint32_t kRegionSize = kAppEnd - kAppBase;
inline constexpr uint32_t kEntry = 0x1D009000;

// One record of the file: type, 16-bit address field, data.
struct HexRecord {
    uint8_t type;
    uint16_t addr;
    std::vector<uint8_t> data;
};

// ":LLAAAATT<data>CC" with a correct checksum, and a line end.
std::string hex_line(const HexRecord& r);
std::string hex_text(const std::vector<HexRecord>& recs);

// The configuration-word records of an application (0x1FC0 segment, App ID `id` at 0x1FC00BF0).
std::vector<HexRecord> config_records(uint16_t id = 0x4842);

struct TestApp {
    std::string name;             // 8.3 file name on the card
    std::string hex;              // the file
    std::vector<uint8_t> region;  // the region after a complete load: image and checksum word
    uint32_t sum = 0;             // appsum of the image
};

// `bytes` bytes of application from the entry on (a loop that clears the watchdog at the
// entry, then pseudo-random data from `seed`), in records of `reclen` bytes whose addresses
// start `skew` bytes past the entry, so that records straddle rows. Up to the whole region
// (less the checksum word): then the image starts at the region's first byte.
TestApp make_app(const std::string& name, uint32_t bytes, uint32_t seed, uint32_t reclen = 16, uint32_t skew = 8);

// appsum over a region image (signed bytes, checksum word excluded).
uint32_t region_sum(const std::vector<uint8_t>& region);
// The checksum word that a region image holds (its last four bytes).
uint32_t sum_word(const std::vector<uint8_t>& region);

}  // namespace campaign
