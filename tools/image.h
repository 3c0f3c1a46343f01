// A program image as bytes at physical addresses, read from an ELF file, an Intel HEX file or a
// raw binary, and written as an Intel HEX file in the form the bootloader accepts.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tools {

// Bytes by physical address. Only set bytes are present.
using Image = std::map<uint32_t, uint8_t>;

// Processor addresses (KSEG0 0x80000000.., KSEG1 0xA0000000..) to physical ones.
inline uint32_t physical(uint32_t addr) { return addr & 0x1FFFFFFFu; }

enum class InputKind { Elf, Hex, Binary };

// Reads a whole file; nullopt and a message when it is missing, unreadable or a directory.
std::optional<std::vector<uint8_t>> read_file(const std::string& path, std::string* error);
bool write_file(const std::string& path, const std::string& text, std::string* error);

// ELF starts with its magic; a HEX file holds nothing but records and blank lines.
bool looks_like_elf(const std::vector<uint8_t>& f);
bool looks_like_hex(const std::vector<uint8_t>& f);

// Loads the PT_LOAD segments of a 32-bit little-endian ELF file at their physical (load)
// addresses. `warnings` gets anything unusual that does not stop the load.
bool load_elf(const std::vector<uint8_t>& f, Image* out, std::string* error);
// Reads an Intel HEX file (types 00, 01, 02, 04; start addresses 03 and 05 are left out, with a
// warning). Record checksums are checked. Later records win over earlier ones at the same byte.
bool load_hex(const std::vector<uint8_t>& f, Image* out, std::vector<std::string>* warnings, std::string* error);
// A raw binary at `load_address`.
void load_binary(const std::vector<uint8_t>& f, uint32_t load_address, Image* out);

// Maps every address to its physical address; `moved` counts the bytes that changed address.
Image to_physical(const Image& in, size_t* moved);

// Writes the image for the device: the 0x1FC0xxxx records (configuration words) first, a record
// starting at 0x1FC00BF0 whenever that byte is set, then the rest in address order; records of
// at most `record_bytes` (1..128) data bytes that never cross a 128-byte flash row; upper
// addresses through type 04 records; an end-of-file record last. Upper-case digits, LF.
std::string write_device_hex(const Image& img, unsigned record_bytes = 128);

}  // namespace tools
