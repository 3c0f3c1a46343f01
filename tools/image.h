// A program image as bytes at addresses, read from an ELF file, an Intel HEX file or a raw
// binary, and written as an Intel HEX file in the form the bootloader accepts.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tools {

// Bytes by address, held as runs of consecutive bytes (never one entry per byte): a 100 MB
// binary is one run. Runs never overlap or touch; a write that reaches a run joins it.
class Image {
public:
    using Runs = std::map<uint32_t, std::vector<uint8_t>>;  // first address -> bytes

    // Sets n bytes from addr, which must not pass the top of the 32-bit address space; later
    // writes win. Returns how many of the bytes were set before.
    size_t put(uint32_t addr, const uint8_t* data, size_t n);
    size_t put(uint32_t addr, uint8_t v) { return put(addr, &v, 1); }

    std::optional<uint8_t> at(uint32_t addr) const;
    const Runs& runs() const { return runs_; }
    bool empty() const { return runs_.empty(); }
    size_t size() const;  // bytes set
    bool operator==(const Image& o) const { return runs_ == o.runs_; }

private:
    Runs runs_;
};

// Processor addresses (KSEG0 0x80000000.., KSEG1 0xA0000000..) to physical ones.
inline uint32_t physical(uint32_t addr) { return addr & 0x1FFFFFFFu; }

// Reads a whole file; nullopt and a message when it is missing, unreadable or a directory.
std::optional<std::vector<uint8_t>> read_file(const std::string& path, std::string* error);
bool write_file(const std::string& path, const std::string& text, std::string* error);

// ELF starts with its magic; a HEX file holds nothing but records and blank lines (and
// perhaps a DOS end-of-file mark after its end record).
bool looks_like_elf(const std::vector<uint8_t>& f);
bool looks_like_hex(const std::vector<uint8_t>& f);

// Loads a 32-bit little-endian MIPS executable as a programmer loads it, and as llvm-objcopy
// writes it: the contents of the allocated sections that lie in PT_LOAD segments, each at its
// segment's physical (load) address plus its place in the segment. Whatever else a segment's
// file bytes hold (the ELF header and program headers that GNU ld puts in the first segment,
// padding between sections) is not part of the image. Without section headers, each segment's
// file bytes, less any ELF or program header in them. Never reads outside `f`.
bool load_elf(const std::vector<uint8_t>& f, Image* out, std::string* error);
// RAM an ELF executable takes, from its allocated sections in RAM (0x80000000/0xA0000000 up to
// 64 KB): initialised data, zero-initialised data, and the section .stack_reserve kept for the
// stack. nullopt for a file without a usable section table.
struct RamUse {
    uint32_t data = 0, zero = 0, stack_reserve = 0;
};
std::optional<RamUse> elf_ram_use(const std::vector<uint8_t>& f);

// Reads an Intel HEX file with the strict reader (sim/cpu/image.h); start-address records are
// left out and a missing end-of-file record is added, each with a note in `warnings`, as is a
// byte set twice (the later value is kept).
bool load_hex(const std::vector<uint8_t>& f, Image* out, std::vector<std::string>* warnings, std::string* error);
// A raw binary at `load_address`; false when it would pass the top of the address space.
bool load_binary(const std::vector<uint8_t>& f, uint32_t load_address, Image* out, std::string* error);

// Maps every address to its physical address; `moved` counts the bytes that changed address.
Image to_physical(const Image& in, size_t* moved);

// Writes the image for the device: the 0x1FC0xxxx records (configuration words) first, a record
// starting at 0x1FC00BF0 whenever that byte is set, then the rest in address order; records of
// at most `record_bytes` (1..128) data bytes that never cross a 128-byte flash row; upper
// addresses through type 04 records; an end-of-file record last. Upper-case digits, LF.
std::string write_device_hex(const Image& img, unsigned record_bytes = 128);

}  // namespace tools
