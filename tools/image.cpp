#include "image.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tools {

std::optional<std::vector<uint8_t>> read_file(const std::string& path, std::string* error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        *error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (S_ISDIR(st.st_mode)) {
        *error = path + ": is a directory";
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": cannot be opened for reading";
        return std::nullopt;
    }
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        *error = path + ": read error";
        return std::nullopt;
    }
    return data;
}

bool write_file(const std::string& path, const std::string& text, std::string* error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        *error = path + ": cannot be written: " + std::strerror(errno);
        return false;
    }
    out.write(text.data(), std::streamsize(text.size()));
    out.close();
    if (!out) {
        *error = path + ": write error";
        return false;
    }
    return true;
}

bool looks_like_elf(const std::vector<uint8_t>& f) {
    return f.size() >= 4 && f[0] == 0x7F && f[1] == 'E' && f[2] == 'L' && f[3] == 'F';
}

bool looks_like_hex(const std::vector<uint8_t>& f) {
    bool any = false;
    bool line_start = true;
    for (uint8_t c : f) {
        if (c == '\n' || c == '\r') {
            line_start = true;
            continue;
        }
        if (line_start) {
            if (c == ' ' || c == '\t') continue;
            if (c != ':') return false;
            any = true;
            line_start = false;
            continue;
        }
        if (!std::isxdigit(c) && c != ' ' && c != '\t') return false;
    }
    return any;
}

namespace {

uint32_t le32(const std::vector<uint8_t>& f, size_t at) {
    return uint32_t(f[at]) | uint32_t(f[at + 1]) << 8 | uint32_t(f[at + 2]) << 16 | uint32_t(f[at + 3]) << 24;
}
uint32_t le16(const std::vector<uint8_t>& f, size_t at) { return uint32_t(f[at]) | uint32_t(f[at + 1]) << 8; }

// ELF header fields (32-bit).
constexpr size_t EI_CLASS = 4, EI_DATA = 5, E_TYPE = 16, E_MACHINE = 18, E_PHOFF = 28, E_PHENTSIZE = 42, E_PHNUM = 44;
constexpr size_t P_TYPE = 0, P_OFFSET = 4, P_PADDR = 12, P_FILESZ = 16;
constexpr uint32_t PT_LOAD = 1, EM_MIPS = 8;

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

bool load_elf(const std::vector<uint8_t>& f, Image* out, std::string* error) {
    if (f.size() < 52 || !looks_like_elf(f)) {
        *error = "not an ELF file";
        return false;
    }
    if (f[EI_CLASS] != 1 || f[EI_DATA] != 1) {
        *error = "not a 32-bit little-endian ELF file (the PIC32 is little-endian MIPS32)";
        return false;
    }
    if (le16(f, E_MACHINE) != EM_MIPS) {
        *error = "ELF file for another machine than MIPS";
        return false;
    }
    if (le16(f, E_TYPE) != 2) {
        *error = "ELF file is not an executable (a relocatable object is not linked yet)";
        return false;
    }
    uint32_t phoff = le32(f, E_PHOFF), phentsize = le16(f, E_PHENTSIZE), phnum = le16(f, E_PHNUM);
    if (phentsize < 32 || uint64_t(phoff) + uint64_t(phnum) * phentsize > f.size()) {
        *error = "ELF program headers lie outside the file";
        return false;
    }
    size_t loaded = 0;
    for (uint32_t i = 0; i < phnum; i++) {
        size_t ph = phoff + size_t(i) * phentsize;
        if (le32(f, ph + P_TYPE) != PT_LOAD) continue;
        uint32_t off = le32(f, ph + P_OFFSET), paddr = le32(f, ph + P_PADDR), filesz = le32(f, ph + P_FILESZ);
        if (uint64_t(off) + filesz > f.size()) {
            *error = "ELF segment " + std::to_string(i) + " lies outside the file";
            return false;
        }
        for (uint32_t k = 0; k < filesz; k++) (*out)[paddr + k] = f[off + k];
        loaded += filesz;
    }
    if (!loaded) {
        *error = "ELF file has no loadable bytes";
        return false;
    }
    return true;
}

bool load_hex(const std::vector<uint8_t>& f, Image* out, std::vector<std::string>* warnings, std::string* error) {
    std::string text(f.begin(), f.end());
    size_t pos = 0, line = 0;
    uint32_t base = 0;  // from type 02 (segment * 16) or type 04 (upper << 16)
    bool eof = false;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string l = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        line++;
        while (!l.empty() && (l.back() == '\r' || l.back() == ' ' || l.back() == '\t')) l.pop_back();
        size_t s = l.find_first_not_of(" \t");
        if (s == std::string::npos) continue;
        l = l.substr(s);
        auto fail = [&](const std::string& why) {
            *error = "line " + std::to_string(line) + ": " + why;
            return false;
        };
        if (eof) return fail("record after the end-of-file record");
        if (l[0] != ':') return fail("not an Intel HEX record");
        if ((l.size() - 1) % 2 || l.size() < 11) return fail("record has a broken length");
        std::vector<uint8_t> b;
        for (size_t i = 1; i < l.size(); i += 2) {
            int hi = hexval(l[i]), lo = hexval(l[i + 1]);
            if (hi < 0 || lo < 0) return fail("not a hex digit in the record");
            b.push_back(uint8_t(hi << 4 | lo));
        }
        uint32_t len = b[0];
        if (b.size() != len + 5) return fail("length field says " + std::to_string(len) + " bytes, the record holds " +
                                             std::to_string(b.size() - 5));
        uint8_t sum = 0;
        for (uint8_t v : b) sum = uint8_t(sum + v);
        if (sum != 0) return fail("record checksum is wrong");
        uint32_t addr = uint32_t(b[1]) << 8 | b[2];
        switch (b[3]) {
        case 0:
            for (uint32_t k = 0; k < len; k++) {
                uint32_t a = base + addr + k;
                if (out->count(a) && warnings)
                    warnings->push_back("line " + std::to_string(line) + ": sets byte 0x" + [&] {
                        char t[12];
                        std::snprintf(t, sizeof t, "%08X", a);
                        return std::string(t);
                    }() + " again; the later value is kept");
                (*out)[a] = b[4 + k];
            }
            break;
        case 1: eof = true; break;
        case 2:
            if (len != 2) return fail("extended segment address record without 2 data bytes");
            base = (uint32_t(b[4]) << 8 | b[5]) << 4;
            break;
        case 4:
            if (len != 2) return fail("extended linear address record without 2 data bytes");
            base = (uint32_t(b[4]) << 8 | b[5]) << 16;
            break;
        case 3:
        case 5:
            if (warnings)
                warnings->push_back("line " + std::to_string(line) +
                                    ": start-address record left out (the device starts an application at 0x9D009000)");
            break;
        default: return fail("unknown record type " + std::to_string(b[3]));
        }
    }
    if (!eof && warnings) warnings->push_back("no end-of-file record; one is written");
    return true;
}

void load_binary(const std::vector<uint8_t>& f, uint32_t load_address, Image* out) {
    for (size_t i = 0; i < f.size(); i++) (*out)[uint32_t(load_address + i)] = f[i];
}

Image to_physical(const Image& in, size_t* moved) {
    Image out;
    size_t n = 0;
    for (auto [a, v] : in) {
        uint32_t p = physical(a);
        if (p != a) n++;
        out[p] = v;
    }
    if (moved) *moved = n;
    return out;
}

namespace {

class HexWriter {
public:
    void record(uint32_t addr, const std::vector<uint8_t>& data) {
        uint32_t hi = addr >> 16;
        if (hi != upper_) {
            emit(0, 4, {uint8_t(hi >> 8), uint8_t(hi)});
            upper_ = hi;
        }
        emit(addr & 0xFFFF, 0, data);
    }
    std::string finish() {
        emit(0, 1, {});
        return out_;
    }

private:
    void emit(uint32_t addr16, uint8_t type, const std::vector<uint8_t>& data) {
        char b[16];
        uint8_t sum = uint8_t(data.size() + (addr16 >> 8) + addr16 + type);
        std::snprintf(b, sizeof b, ":%02X%04X%02X", unsigned(data.size()), addr16, type);
        out_ += b;
        for (uint8_t v : data) {
            std::snprintf(b, sizeof b, "%02X", v);
            out_ += b;
            sum = uint8_t(sum + v);
        }
        std::snprintf(b, sizeof b, "%02X\n", uint8_t(-sum));
        out_ += b;
    }
    std::string out_;
    uint32_t upper_ = 0;
};

// Runs of consecutive set bytes, cut so that no record crosses a row or exceeds `max` bytes and
// one starts at 0x1FC00BF0.
void write_range(HexWriter& w, const Image& img, Image::const_iterator it, Image::const_iterator end, unsigned max) {
    while (it != end) {
        uint32_t start = it->first;
        std::vector<uint8_t> data;
        uint32_t a = start;
        while (it != end && it->first == a && data.size() < max) {
            if (!data.empty() && (a % 128 == 0 || a == 0x1FC00BF0)) break;
            data.push_back(it->second);
            ++it;
            a++;
        }
        w.record(start, data);
    }
    (void)img;
}

}  // namespace

std::string write_device_hex(const Image& img, unsigned record_bytes) {
    if (record_bytes < 1) record_bytes = 1;
    if (record_bytes > 128) record_bytes = 128;
    HexWriter w;
    auto cfg_begin = img.lower_bound(0x1FC00000), cfg_end = img.lower_bound(0x1FC10000);
    write_range(w, img, cfg_begin, cfg_end, record_bytes);
    write_range(w, img, img.begin(), cfg_begin, record_bytes);
    write_range(w, img, cfg_end, img.end(), record_bytes);
    return w.finish();
}

}  // namespace tools
