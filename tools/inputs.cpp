#include "inputs.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "cpu/image.h"
#include "image.h"
#include "loadmodel.h"

namespace tools {

std::string not_text_reason(const std::string& path, const std::vector<uint8_t>& f) {
    if (f.empty()) return path + ": the file is empty";
    if (looks_like_elf(f))
        return path + ": an ELF file, not an Intel HEX file (plover-hex convert " + path + " OUT.HEX makes one)";
    // A DOS end-of-file mark after the end record is not read by the device, nor counted here.
    size_t control = 0;
    for (uint8_t c : sim::hex_text_without_dos_eof(std::string_view(reinterpret_cast<const char*>(f.data()), f.size())))
        if (c == 0 || (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != '\v') || c == 0x7F)
            control++;
    if (control)
        return path + ": a binary file, not an Intel HEX file (plover-hex convert --load-address ADDR " + path +
               " OUT.HEX turns a raw binary into one)";
    return {};
}

std::optional<std::vector<uint8_t>> read_input_text(const std::string& path, std::string* error) {
    auto f = read_file(path, error);
    if (!f) return std::nullopt;
    std::string why = not_text_reason(path, *f);
    if (!why.empty()) {
        *error = why;
        return std::nullopt;
    }
    return f;
}

std::optional<uint64_t> parse_number(const std::string& s) {
    if (s.empty()) return std::nullopt;
    int base = 10;
    size_t i = 0;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        i = 2;
    }
    uint64_t v = 0;
    for (; i < s.size(); i++) {
        int d;
        char c = s[i];
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && std::isxdigit(uint8_t(c))) d = std::tolower(uint8_t(c)) - 'a' + 10;
        else return std::nullopt;
        v = v * uint64_t(base) + uint64_t(d);
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return v;
}

std::optional<std::string> convert_file(const std::string& path, const ConvertOptions& opts,
                                        std::vector<std::string>* notes, std::string* error) {
    auto f = read_file(path, error);
    if (!f) return std::nullopt;
    if (f->empty()) {
        *error = path + ": the file is empty";
        return std::nullopt;
    }
    Image img;
    if (looks_like_elf(*f)) {
        if (!load_elf(*f, &img, error)) {
            *error = path + ": " + *error;
            return std::nullopt;
        }
    } else if (looks_like_hex(*f)) {
        if (!load_hex(*f, &img, notes, error)) {
            *error = path + ": " + *error;
            return std::nullopt;
        }
    } else if (opts.load_address) {
        if (!load_binary(*f, *opts.load_address, &img, error)) {
            *error = path + ": " + *error;
            return std::nullopt;
        }
    } else {
        *error = path + ": neither an ELF nor an Intel HEX file; for a raw binary give --load-address";
        return std::nullopt;
    }
    if (img.empty()) {
        *error = path + ": no data bytes in the file";
        return std::nullopt;
    }
    size_t moved = 0;
    img = to_physical(img, &moved);
    if (moved && notes) notes->push_back(std::to_string(moved) + " byte(s) at processor addresses moved to their physical addresses");
    if (opts.app_id) {
        const uint8_t id[] = {uint8_t(*opts.app_id >> 8), uint8_t(*opts.app_id)};
        img.put(0x1FC00BF0, id, sizeof id);
    }
    return write_device_hex(img, opts.record_bytes);
}

std::string app_size_report(const std::string& name, const std::vector<uint8_t>& hex, const std::vector<uint8_t>& source) {
    constexpr uint32_t kRegionBytes = APP_SUMWORD - APP_BASE;  // below the checksum word
    constexpr uint32_t kRamBytes = 0xF000;                      // below the bootloader's stack
    constexpr uint32_t kKseg0 = 0x80000000;
    Image img;
    std::string err;
    load_hex(hex, &img, nullptr, &err);
    size_t used = 0;
    uint32_t top = APP_BASE;  // first byte above the last one used
    for (auto& [a, bytes] : img.runs()) {
        uint64_t s = std::max<uint64_t>(a, APP_BASE), e = std::min<uint64_t>(uint64_t(a) + bytes.size(), APP_SUMWORD);
        if (e <= s) continue;
        used += size_t(e - s);
        top = std::max(top, uint32_t(e));
    }
    char line[256];
    std::snprintf(line, sizeof line,
                  "%s: %zu bytes in the application region, up to 0x%08X; %u of its %u bytes free above (%.1f%% used)\n",
                  name.c_str(), used, unsigned(top - 1) | kKseg0, unsigned(APP_SUMWORD - top), unsigned(kRegionBytes),
                  100.0 * double(top - APP_BASE) / kRegionBytes);
    std::string out = line;
    if (auto ram = elf_ram_use(source)) {
        uint32_t total = ram->data + ram->zero + ram->stack_reserve;
        std::snprintf(line, sizeof line,
                      "%s: RAM %u bytes of data, %u zero-initialised, %u kept for the stack; %u of %u bytes free\n",
                      name.c_str(), unsigned(ram->data), unsigned(ram->zero), unsigned(ram->stack_reserve),
                      unsigned(total < kRamBytes ? kRamBytes - total : 0), unsigned(kRamBytes));
        out += line;
    }
    return out;
}

}  // namespace tools
