#include "elf_symbols.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/bus.h"

namespace sim {
namespace {

// ELF32 header and section header fields, by byte offset.
constexpr size_t kEShoff = 0x20, kEShentsize = 0x2E, kEShnum = 0x30;
constexpr size_t kShType = 0x04, kShOffset = 0x10, kShSize = 0x14, kShLink = 0x18, kShEntsize = 0x24;
constexpr uint32_t kShtSymtab = 2;
constexpr size_t kStName = 0, kStValue = 4, kStSize = 8, kStInfo = 12, kStShndx = 14, kSymSize = 16;
constexpr unsigned kSttObject = 1, kSttFunc = 2;

uint32_t u32(const std::vector<uint8_t>& f, size_t at) {
    uint32_t v;
    std::memcpy(&v, f.data() + at, 4);
    return v;
}
uint16_t u16(const std::vector<uint8_t>& f, size_t at) { return uint16_t(f[at] | f[at + 1] << 8); }

std::string demangle(const char* name) {
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string s = status == 0 && d ? d : name;
    std::free(d);
    return s;
}

}  // namespace

bool ElfSymbols::load(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto bad = [&](const std::string& why) {
        *error = path + ": " + why;
        return false;
    };
    if (!in && f.empty()) return bad("cannot read the file");
    if (f.size() < 0x34 || std::memcmp(f.data(), "\x7F" "ELF", 4) != 0) return bad("not an ELF file");
    if (f[4] != 1 || f[5] != 1) return bad("not a 32-bit little-endian ELF file");
    uint32_t shoff = u32(f, kEShoff), shentsize = u16(f, kEShentsize), shnum = u16(f, kEShnum);
    if (shentsize < 0x28 || shoff > f.size() || uint64_t(shnum) * shentsize > f.size() - shoff)
        return bad("its section headers lie outside the file");
    auto section = [&](uint32_t i, size_t field) { return u32(f, shoff + size_t(i) * shentsize + field); };
    size_t before = symbols_.size();
    for (uint32_t i = 0; i < shnum; i++) {
        if (section(i, kShType) != kShtSymtab) continue;
        uint32_t off = section(i, kShOffset), size = section(i, kShSize), link = section(i, kShLink);
        uint32_t ent = section(i, kShEntsize);
        if (ent < kSymSize || off > f.size() || size > f.size() - off || link >= shnum) return bad("a bad symbol table");
        uint32_t stroff = section(link, kShOffset), strsize = section(link, kShSize);
        if (stroff > f.size() || strsize > f.size() - stroff) return bad("a bad string table");
        for (uint32_t at = off; at + kSymSize <= off + size; at += ent) {
            unsigned type = f[at + kStInfo] & 15;
            uint32_t name = u32(f, at + kStName);
            if ((type != kSttFunc && type != kSttObject) || u16(f, at + kStShndx) == 0 || name >= strsize) continue;
            const char* s = reinterpret_cast<const char*>(f.data() + stroff + name);
            size_t len = strnlen(s, strsize - name);
            if (len == 0 || len == strsize - name) continue;
            symbols_.push_back({demangle(s), u32(f, at + kStValue), u32(f, at + kStSize), type == kSttFunc});
        }
    }
    if (symbols_.size() == before) return bad("no symbols (a stripped file?)");
    functions_.clear();
    for (size_t i = 0; i < symbols_.size(); i++)
        if (symbols_[i].function && symbols_[i].size) functions_.push_back(i);
    std::sort(functions_.begin(), functions_.end(),
              [&](size_t a, size_t b) { return phys(symbols_[a].addr) < phys(symbols_[b].addr); });
    return true;
}

const ElfSymbol* ElfSymbols::function_at(uint32_t addr) const {
    uint32_t p = phys(addr);
    auto it = std::upper_bound(functions_.begin(), functions_.end(), p,
                               [&](uint32_t v, size_t i) { return v < phys(symbols_[i].addr); });
    if (it == functions_.begin()) return nullptr;
    const ElfSymbol& s = symbols_[*std::prev(it)];
    return p - phys(s.addr) < s.size ? &s : nullptr;
}

const ElfSymbol* ElfSymbols::find(const std::string& name) const {
    for (const ElfSymbol& s : symbols_)
        if (s.name == name) return &s;
    return nullptr;
}

}  // namespace sim
