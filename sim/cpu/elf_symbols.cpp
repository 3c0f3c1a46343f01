#include "elf_symbols.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sim {
namespace {

// ELF32 header and table fields, by byte offset.
constexpr size_t e_shoff = 0x20, e_shentsize = 0x2E, e_shnum = 0x30;
constexpr size_t sh_type = 0x04, sh_offset = 0x10, sh_size = 0x14, sh_link = 0x18, sh_entsize = 0x24;
constexpr size_t st_name = 0x00, st_value = 0x04, st_size = 0x08, st_info = 0x0C;
constexpr uint32_t SHT_SYMTAB = 2, STT_FUNC = 2;
constexpr size_t kSectionHeader = 0x28, kSymbol = 0x10;

uint32_t phys(uint32_t a) { return a & 0x1FFFFFFFu; }

// "do_delay(unsigned int)" for "_Z8do_delayj"; C names as they are.
std::string demangled(const std::string& name) {
    int status = 0;
    char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string out = status == 0 && d ? d : name;
    std::free(d);
    return out;
}

}  // namespace

bool ElfSymbols::load(const std::string& path, std::string* error) {
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), {});
    auto fail = [&](const std::string& why) {
        *error = path + ": " + why;
        return false;
    };
    if (!f.good() && !f.eof()) return fail("cannot be read");
    if (b.size() < 0x34 || std::memcmp(b.data(), "\x7f" "ELF", 4) != 0) return fail("not an ELF file");
    if (b[4] != 1 || b[5] != 1) return fail("not a 32-bit little-endian ELF file");
    auto u16 = [&](size_t o) -> uint32_t { return o + 2 <= b.size() ? uint32_t(b[o] | b[o + 1] << 8) : 0; };
    auto u32 = [&](size_t o) -> uint32_t {
        return o + 4 <= b.size() ? uint32_t(b[o] | b[o + 1] << 8 | b[o + 2] << 16 | uint32_t(b[o + 3]) << 24) : 0;
    };
    size_t shoff = u32(e_shoff), shnum = u16(e_shnum), shent = u16(e_shentsize);
    if (shent < kSectionHeader || shoff + shnum * shent > b.size()) return fail("its section table is cut short");
    size_t found = 0;
    for (size_t i = 0; i < shnum; i++) {
        size_t sh = shoff + i * shent;
        if (u32(sh + sh_type) != SHT_SYMTAB) continue;
        size_t off = u32(sh + sh_offset), len = u32(sh + sh_size), ent = u32(sh + sh_entsize);
        size_t link = u32(sh + sh_link);
        if (ent < kSymbol || off + len > b.size() || link >= shnum) return fail("its symbol table is cut short");
        size_t str = u32(shoff + link * shent + sh_offset), strlen = u32(shoff + link * shent + sh_size);
        if (str + strlen > b.size()) return fail("its string table is cut short");
        for (size_t s = off; s + kSymbol <= off + len; s += ent) {
            if ((b[s + st_info] & 0xF) != STT_FUNC) continue;
            size_t n = u32(s + st_name);
            if (n >= strlen) continue;
            const char* name = reinterpret_cast<const char*>(b.data() + str + n);
            symbols_.push_back({phys(u32(s + st_value)), u32(s + st_size), demangled(std::string(name, strnlen(name, strlen - n)))});
            found++;
        }
    }
    if (!found) return fail("has no function symbols");
    std::sort(symbols_.begin(), symbols_.end(), [](const Function& a, const Function& b) { return a.phys < b.phys; });
    return true;
}

const ElfSymbols::Function* ElfSymbols::function_at(uint32_t addr) const {
    uint32_t p = phys(addr);
    auto it = std::upper_bound(symbols_.begin(), symbols_.end(), p, [](uint32_t v, const Function& s) { return v < s.phys; });
    while (it != symbols_.begin()) {
        --it;
        if (p < it->phys + std::max<uint32_t>(it->size, 1)) return &*it;
        if (it->size != 0) break;  // the nearest function below ends before the address
    }
    return nullptr;
}

std::string ElfSymbols::name(uint32_t addr) const {
    const Function* f = function_at(addr);
    if (!f) return {};
    uint32_t p = phys(addr);
    if (p == f->phys) return f->name;
    char buf[16];
    std::snprintf(buf, sizeof buf, "+0x%x", p - f->phys);
    return f->name + buf;
}

const ElfSymbols::Function* ElfSymbols::find(const std::string& name) const {
    for (const Function& f : symbols_)
        if (f.name == name) return &f;
    return nullptr;
}

}  // namespace sim
