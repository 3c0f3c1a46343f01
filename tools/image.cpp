#include "image.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include "cpu/image.h"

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

namespace {

std::string_view text_of(const std::vector<uint8_t>& f) {
    return std::string_view(reinterpret_cast<const char*>(f.data()), f.size());
}

std::string hex32(uint64_t v) {
    char t[12];
    std::snprintf(t, sizeof t, "%08X", unsigned(v));
    return t;
}

}  // namespace

bool looks_like_hex(const std::vector<uint8_t>& f) {
    bool any = false;
    bool line_start = true;
    for (char c : sim::hex_text_without_dos_eof(text_of(f))) {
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
        if (!std::isxdigit(uint8_t(c)) && c != ' ' && c != '\t') return false;
    }
    return any;
}

// ---------------------------------------------------------------------------------------------
// The image.

size_t Image::put(uint32_t addr, const uint8_t* data, size_t n) {
    if (!n) return 0;
    const uint64_t end = uint64_t(addr) + n;
    auto end_of = [](Runs::const_iterator it) { return uint64_t(it->first) + it->second.size(); };
    // The runs that overlap or touch [addr, end].
    auto first = runs_.upper_bound(addr);
    if (first != runs_.begin() && end_of(std::prev(first)) >= addr) --first;
    auto last = first;
    while (last != runs_.end() && last->first <= end) ++last;
    if (first == last) {
        runs_.emplace(addr, std::vector<uint8_t>(data, data + n));
        return 0;
    }
    // The common case: the new bytes continue one run and reach no other.
    if (std::next(first) == last && end_of(first) == addr) {
        first->second.insert(first->second.end(), data, data + n);
        return 0;
    }
    uint64_t lo = std::min<uint64_t>(addr, first->first);
    uint64_t hi = std::max(end, end_of(std::prev(last)));
    std::vector<uint8_t> merged(size_t(hi - lo));
    size_t again = 0;
    for (auto it = first; it != last; ++it) {
        std::copy(it->second.begin(), it->second.end(), merged.begin() + long(it->first - lo));
        uint64_t s = std::max<uint64_t>(it->first, addr), e = std::min(end_of(it), end);
        if (e > s) again += size_t(e - s);
    }
    std::copy(data, data + n, merged.begin() + long(addr - lo));
    runs_.erase(first, last);
    runs_.emplace(uint32_t(lo), std::move(merged));
    return again;
}

std::optional<uint8_t> Image::at(uint32_t addr) const {
    auto it = runs_.upper_bound(addr);
    if (it == runs_.begin()) return std::nullopt;
    --it;
    if (uint64_t(addr) >= uint64_t(it->first) + it->second.size()) return std::nullopt;
    return it->second[addr - it->first];
}

size_t Image::size() const {
    size_t n = 0;
    for (auto& [a, b] : runs_) n += b.size();
    return n;
}

// ---------------------------------------------------------------------------------------------
// ELF.

namespace {

uint32_t le32(const std::vector<uint8_t>& f, size_t at) {
    return uint32_t(f[at]) | uint32_t(f[at + 1]) << 8 | uint32_t(f[at + 2]) << 16 | uint32_t(f[at + 3]) << 24;
}
uint32_t le16(const std::vector<uint8_t>& f, size_t at) { return uint32_t(f[at]) | uint32_t(f[at + 1]) << 8; }

// ELF header fields (32-bit).
constexpr size_t EI_CLASS = 4, EI_DATA = 5, E_TYPE = 16, E_MACHINE = 18, E_PHOFF = 28, E_SHOFF = 32, E_EHSIZE = 40,
                 E_PHENTSIZE = 42, E_PHNUM = 44, E_SHENTSIZE = 46, E_SHNUM = 48, ELF32_EHDR_SIZE = 52;
constexpr size_t P_TYPE = 0, P_OFFSET = 4, P_PADDR = 12, P_FILESZ = 16, ELF32_PHDR_SIZE = 32;
constexpr size_t SH_TYPE = 4, SH_FLAGS = 8, SH_OFFSET = 16, SH_SIZE = 20, ELF32_SHDR_SIZE = 40;
constexpr uint32_t ELFCLASS32 = 1, ELFDATA2LSB = 1, ET_EXEC = 2, EM_MIPS = 8, PT_LOAD = 1, SHT_NOBITS = 8,
                   SHF_ALLOC = 2;

struct FileRange {
    uint64_t begin, end;  // file offsets
};

struct Segment {
    FileRange file;
    uint32_t paddr;
};

// The file bytes that belong to the image: allocated sections with contents.
std::vector<FileRange> section_contents(const std::vector<uint8_t>& f) {
    std::vector<FileRange> out;
    uint64_t shoff = le32(f, E_SHOFF), shentsize = le16(f, E_SHENTSIZE), shnum = le16(f, E_SHNUM);
    if (!shoff || shentsize < ELF32_SHDR_SIZE || shoff + shentsize > f.size()) return out;
    if (shnum == 0) shnum = le32(f, size_t(shoff) + SH_SIZE);  // more than 0xFF00 sections
    if (shoff + shnum * shentsize > f.size()) return out;
    for (uint64_t i = 1; i < shnum; i++) {
        size_t sh = size_t(shoff + i * shentsize);
        uint64_t off = le32(f, sh + SH_OFFSET), size = le32(f, sh + SH_SIZE);
        if (!(le32(f, sh + SH_FLAGS) & SHF_ALLOC) || le32(f, sh + SH_TYPE) == SHT_NOBITS || !size) continue;
        if (off + size > f.size()) continue;
        out.push_back({off, off + size});
    }
    return out;
}

// Puts file bytes [r.begin, r.end) of segment s into the image, at the segment's load address
// plus their place in it.
bool put_from_segment(const std::vector<uint8_t>& f, const Segment& s, FileRange r, Image* out, std::string* error) {
    uint64_t addr = uint64_t(s.paddr) + (r.begin - s.file.begin);
    if (addr + (r.end - r.begin) > 0x100000000ull) {
        *error = "ELF segment at 0x" + hex32(s.paddr) + " runs past the top of the 32-bit address space";
        return false;
    }
    out->put(uint32_t(addr), f.data() + r.begin, size_t(r.end - r.begin));
    return true;
}

}  // namespace

bool load_elf(const std::vector<uint8_t>& f, Image* out, std::string* error) {
    if (f.size() < ELF32_EHDR_SIZE || !looks_like_elf(f)) {
        *error = "not an ELF file";
        return false;
    }
    if (f[EI_CLASS] != ELFCLASS32 || f[EI_DATA] != ELFDATA2LSB) {
        *error = "not a 32-bit little-endian ELF file (the PIC32 is little-endian MIPS32)";
        return false;
    }
    if (le16(f, E_MACHINE) != EM_MIPS) {
        *error = "ELF file for another machine than MIPS";
        return false;
    }
    if (le16(f, E_TYPE) != ET_EXEC) {
        *error = "ELF file is not an executable (a relocatable object is not linked yet)";
        return false;
    }
    uint64_t phoff = le32(f, E_PHOFF), phentsize = le16(f, E_PHENTSIZE), phnum = le16(f, E_PHNUM);
    if (phentsize < ELF32_PHDR_SIZE || phoff + phnum * phentsize > f.size()) {
        *error = "ELF program headers lie outside the file";
        return false;
    }
    std::vector<Segment> loads;
    for (uint64_t i = 0; i < phnum; i++) {
        size_t ph = size_t(phoff + i * phentsize);
        if (le32(f, ph + P_TYPE) != PT_LOAD) continue;
        uint64_t off = le32(f, ph + P_OFFSET), filesz = le32(f, ph + P_FILESZ);
        if (off + filesz > f.size()) {
            *error = "ELF segment " + std::to_string(i) + " lies outside the file";
            return false;
        }
        if (filesz) loads.push_back({{off, off + filesz}, le32(f, ph + P_PADDR)});
    }
    // Each section goes with the first segment that holds it whole.
    std::vector<FileRange> sections = section_contents(f);
    std::vector<bool> placed(sections.size());
    const FileRange headers[] = {{0, std::max<uint64_t>(le16(f, E_EHSIZE), ELF32_EHDR_SIZE)},
                                 {phoff, phoff + phnum * phentsize}};
    size_t before = out->size();
    for (const Segment& s : loads) {
        bool any = false;
        for (size_t k = 0; k < sections.size(); k++) {
            const FileRange& r = sections[k];
            if (placed[k] || r.begin < s.file.begin || r.end > s.file.end) continue;
            if (!put_from_segment(f, s, r, out, error)) return false;
            placed[k] = any = true;
        }
        if (any || !sections.empty()) continue;
        // No section table: the segment's bytes, less the headers at its start.
        FileRange r = s.file;
        for (bool moved = true; moved;) {
            moved = false;
            for (const FileRange& h : headers)
                if (r.begin >= h.begin && r.begin < h.end) r.begin = std::min(h.end, r.end), moved = true;
            if (r.begin == r.end) break;
        }
        if (r.begin < r.end && !put_from_segment(f, s, r, out, error)) return false;
    }
    if (out->size() == before) {
        *error = "ELF file has no loadable bytes";
        return false;
    }
    return true;
}

std::optional<RamUse> elf_ram_use(const std::vector<uint8_t>& f) {
    constexpr size_t E_SHSTRNDX = 50, SH_NAME = 0, SH_ADDR = 12;
    constexpr uint32_t kRamSize = 0x10000;
    if (f.size() < ELF32_EHDR_SIZE || !looks_like_elf(f)) return std::nullopt;
    uint64_t shoff = le32(f, E_SHOFF), shentsize = le16(f, E_SHENTSIZE), shnum = le16(f, E_SHNUM),
             shstrndx = le16(f, E_SHSTRNDX);
    if (!shoff || shentsize < ELF32_SHDR_SIZE || shoff + shnum * shentsize > f.size() || shstrndx >= shnum)
        return std::nullopt;
    uint64_t strtab = le32(f, size_t(shoff + shstrndx * shentsize) + SH_OFFSET),
             strsize = le32(f, size_t(shoff + shstrndx * shentsize) + SH_SIZE);
    if (strtab + strsize > f.size()) return std::nullopt;
    auto name_of = [&](uint64_t at) {
        std::string n;
        for (uint64_t i = at; i < strsize && f[size_t(strtab + i)]; i++) n += char(f[size_t(strtab + i)]);
        return n;
    };
    RamUse use;
    for (uint64_t i = 1; i < shnum; i++) {
        size_t sh = size_t(shoff + i * shentsize);
        uint32_t addr = le32(f, sh + SH_ADDR), size = le32(f, sh + SH_SIZE);
        if (!(le32(f, sh + SH_FLAGS) & SHF_ALLOC) || !size || physical(addr) >= kRamSize) continue;
        if (name_of(le32(f, sh + SH_NAME)) == ".stack_reserve")
            use.stack_reserve += size;
        else if (le32(f, sh + SH_TYPE) == SHT_NOBITS)
            use.zero += size;
        else
            use.data += size;
    }
    return use;
}

// ---------------------------------------------------------------------------------------------
// Intel HEX and raw binaries.

bool load_hex(const std::vector<uint8_t>& f, Image* out, std::vector<std::string>* warnings, std::string* error) {
    sim::HexError err;
    auto hex = sim::read_hex(text_of(f), &err);
    if (!hex) {
        *error = "line " + std::to_string(err.line) + ": " + err.what;
        return false;
    }
    for (const sim::HexChunk& c : hex->chunks) {
        size_t again = out->put(c.addr, c.bytes.data(), c.bytes.size());
        if (again && warnings)
            warnings->push_back("line " + std::to_string(c.line) + ": sets " + std::to_string(again) +
                                " byte(s) from 0x" + hex32(c.addr) + " again; the later values are kept");
    }
    if (warnings) {
        for (size_t line : hex->start_records)
            warnings->push_back("line " + std::to_string(line) +
                                ": start-address record left out (the device starts an application at 0x9D009000)");
        if (!hex->end_line) warnings->push_back("no end-of-file record; one is written");
    }
    return true;
}

bool load_binary(const std::vector<uint8_t>& f, uint32_t load_address, Image* out, std::string* error) {
    if (uint64_t(load_address) + f.size() > 0x100000000ull) {
        *error = "the file does not fit between 0x" + hex32(load_address) + " and the top of the 32-bit address space";
        return false;
    }
    out->put(load_address, f.data(), f.size());
    return true;
}

Image to_physical(const Image& in, size_t* moved) {
    constexpr uint64_t kSegmentSize = 0x20000000;  // physical() maps each 512 MB segment alike
    Image out;
    size_t n = 0;
    for (auto& [start, bytes] : in.runs()) {
        uint64_t a = start, end = uint64_t(start) + bytes.size();
        while (a < end) {
            uint64_t piece = std::min(end, (a / kSegmentSize + 1) * kSegmentSize) - a;
            if (physical(uint32_t(a)) != a) n += size_t(piece);
            out.put(physical(uint32_t(a)), bytes.data() + (a - start), size_t(piece));
            a += piece;
        }
    }
    if (moved) *moved = n;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Writing for the device.

namespace {

constexpr uint32_t kRow = 128;                 // bytes of a flash row
constexpr uint64_t kConfigSegment = 0x1FC00000;  // the 64 KB of the configuration words
constexpr uint64_t kAppIdRecord = 0x1FC00BF0;    // the record the load check reads

class HexWriter {
public:
    void record(uint32_t addr, const uint8_t* data, size_t n) {
        uint32_t hi = addr >> 16;
        if (hi != upper_) {
            const uint8_t upper[] = {uint8_t(hi >> 8), uint8_t(hi)};
            emit(0, 4, upper, 2);
            upper_ = hi;
        }
        emit(addr & 0xFFFF, 0, data, n);
    }
    std::string finish() {
        emit(0, 1, nullptr, 0);
        return std::move(out_);
    }

private:
    void emit(uint32_t addr16, uint8_t type, const uint8_t* data, size_t n) {
        static const char digits[] = "0123456789ABCDEF";
        uint8_t sum = uint8_t(n + (addr16 >> 8) + addr16 + type);
        auto byte = [&](uint8_t v) {
            out_ += digits[v >> 4];
            out_ += digits[v & 15];
        };
        out_ += ':';
        byte(uint8_t(n));
        byte(uint8_t(addr16 >> 8));
        byte(uint8_t(addr16));
        byte(type);
        for (size_t i = 0; i < n; i++) {
            byte(data[i]);
            sum = uint8_t(sum + data[i]);
        }
        byte(uint8_t(-sum));
        out_ += '\n';
    }
    std::string out_;
    uint32_t upper_ = 0;
};

// The set bytes in [lo, hi), cut so that no record crosses a row or exceeds `max` bytes and
// one starts at 0x1FC00BF0.
void write_span(HexWriter& w, const Image& img, uint64_t lo, uint64_t hi, unsigned max) {
    for (auto& [start, bytes] : img.runs()) {
        uint64_t a = std::max<uint64_t>(start, lo), end = std::min<uint64_t>(uint64_t(start) + bytes.size(), hi);
        while (a < end) {
            uint64_t n = std::min<uint64_t>({max, end - a, kRow - a % kRow});
            if (a < kAppIdRecord && a + n > kAppIdRecord) n = kAppIdRecord - a;
            w.record(uint32_t(a), bytes.data() + (a - start), size_t(n));
            a += n;
        }
    }
}

}  // namespace

std::string write_device_hex(const Image& img, unsigned record_bytes) {
    record_bytes = std::clamp(record_bytes, 1u, kRow);
    HexWriter w;
    write_span(w, img, kConfigSegment, kConfigSegment + 0x10000, record_bytes);
    write_span(w, img, 0, kConfigSegment, record_bytes);
    write_span(w, img, kConfigSegment + 0x10000, 0x100000000ull, record_bytes);
    return w.finish();
}

}  // namespace tools
