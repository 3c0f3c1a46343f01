// Input files of the tools: checks that give a clear message for a missing, unreadable, empty
// or binary file, number parsing, and the conversion behind plover-hex convert.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tools {

// A text file (a HEX file for the device): nullopt and a message when it is missing,
// unreadable, empty or binary (an ELF file, or one with NUL or other control bytes).
std::optional<std::vector<uint8_t>> read_input_text(const std::string& path, std::string* error);
// Why the bytes of `path` are not a HEX file's text (empty, ELF, binary), or "" when they may be.
std::string not_text_reason(const std::string& path, const std::vector<uint8_t>& f);

// 123, 0x1D009000, 0X..; nullopt for anything else or more than 32 bits.
std::optional<uint64_t> parse_number(const std::string& s);

struct ConvertOptions {
    std::optional<uint32_t> load_address;  // for a raw binary
    std::optional<uint16_t> app_id;        // sets bytes 0 and 1 of DEVCFG3 (0x1FC00BF0) as 48 42
    unsigned record_bytes = 128;
};

// Reads an ELF, Intel HEX or raw binary file and writes it as the device takes it. `notes`
// gets what was changed on the way (start-address records left out, addresses made physical).
std::optional<std::string> convert_file(const std::string& path, const ConvertOptions& opts,
                                        std::vector<std::string>* notes, std::string* error);

// What an application takes of the device, for the end of its build: the bytes it programs in
// the application region, how far up they reach and what is left, and (from the ELF) its RAM.
// `hex` is the converted file, `source` what it was made from.
std::string app_size_report(const std::string& name, const std::vector<uint8_t>& hex, const std::vector<uint8_t>& source);

}  // namespace tools
