#include "image.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sim {
namespace {

constexpr char kDosEof = 0x1A;
constexpr uint8_t kData = 0x00, kEnd = 0x01, kSegment = 0x02, kStartSegment = 0x03, kLinear = 0x04,
                  kStartLinear = 0x05;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimmed(std::string_view l) {
    while (!l.empty() && blank(l.back())) l.remove_suffix(1);
    while (!l.empty() && blank(l.front())) l.remove_prefix(1);
    return l;
}

// An end-of-file record by its shape, for finding where the text ends; read_hex checks it.
bool looks_like_end_record(std::string_view l) { return l.size() >= 11 && l[0] == ':' && l.substr(7, 2) == "01"; }

}  // namespace

std::string_view hex_text_without_dos_eof(std::string_view text) {
    size_t mark = text.find(kDosEof);
    if (mark == std::string_view::npos) return text;
    // The last record line before the mark must be the end record, and the mark must start a
    // line or follow that record on its own line.
    std::string_view before = text.substr(0, mark);
    std::string_view last;
    size_t pos = 0;
    while (pos < before.size()) {
        size_t nl = before.find('\n', pos);
        std::string_view l = trimmed(before.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
        if (!l.empty()) last = l;
        pos = nl == std::string_view::npos ? before.size() : nl + 1;
    }
    return looks_like_end_record(last) ? before : text;
}

std::optional<HexFile> read_hex(std::string_view text, HexError* error) {
    text = hex_text_without_dos_eof(text);
    HexFile out;
    size_t pos = 0, lineno = 0;
    uint32_t base = 0;  // from type 02 (segment * 16) or type 04 (upper << 16)
    auto fail = [&](std::string what) -> std::optional<HexFile> {
        *error = {lineno, std::move(what)};
        return std::nullopt;
    };
    std::vector<uint8_t> rec;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view l = trimmed(text.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        lineno++;
        if (l.empty()) continue;
        if (out.end_line) return fail("record after the end-of-file record");
        if (l[0] != ':') return fail("not an Intel HEX record");
        if (l.size() < 11 || (l.size() - 1) % 2 != 0) return fail("record has a broken length");
        rec.clear();
        for (size_t i = 1; i < l.size(); i += 2) {
            int hi = hex_digit(l[i]), lo = hex_digit(l[i + 1]);
            if (hi < 0 || lo < 0) return fail("bad hexadecimal digit");
            rec.push_back(uint8_t(hi * 16 + lo));
        }
        size_t count = rec[0];
        if (rec.size() != count + 5)
            return fail("byte count says " + std::to_string(count) + " bytes, the record holds " +
                        std::to_string(rec.size() - 5));
        uint8_t sum = 0;
        for (uint8_t b : rec) sum = uint8_t(sum + b);
        if (sum != 0) return fail("checksum mismatch");
        uint32_t offset = uint32_t(rec[1]) << 8 | rec[2];
        const uint8_t* data = rec.data() + 4;
        switch (rec[3]) {
            case kData: {
                uint64_t addr = uint64_t(base) + offset;
                if (addr + count > 0x100000000ull) return fail("record runs past the top of the 32-bit address space");
                HexChunk* last = out.chunks.empty() ? nullptr : &out.chunks.back();
                if (last && uint64_t(last->addr) + last->bytes.size() == addr)
                    last->bytes.insert(last->bytes.end(), data, data + count);
                else
                    out.chunks.push_back({uint32_t(addr), std::vector<uint8_t>(data, data + count), lineno});
                break;
            }
            case kEnd: out.end_line = lineno; break;
            case kSegment:
                if (count != 2) return fail("extended segment address record of wrong length");
                base = (uint32_t(data[0]) << 8 | data[1]) << 4;
                break;
            case kLinear:
                if (count != 2) return fail("extended linear address record of wrong length");
                base = (uint32_t(data[0]) << 8 | data[1]) << 16;
                break;
            case kStartSegment:
            case kStartLinear: out.start_records.push_back(lineno); break;
            default: return fail("unknown record type " + std::to_string(rec[3]));
        }
    }
    return out;
}

void program_hex_file(Device& dev, const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read the firmware image " + path);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    HexError err;
    auto hex = read_hex(text, &err);
    if (!hex) throw std::runtime_error(path + ":" + std::to_string(err.line) + ": " + err.what);
    if (!hex->end_line) throw std::runtime_error(path + ": no end-of-file record");

    // Every address is checked before anything is written, so a bad file leaves flash alone.
    auto in_flash = [](uint32_t a) { return a >= kFlashBase && a < kFlashBase + kFlashSize; };
    auto in_boot = [](uint32_t a) { return a >= kBootBase && a < kBootBase + kBootSize; };
    for (const HexChunk& c : hex->chunks)
        for (size_t i = 0; i < c.bytes.size(); i++) {
            uint32_t a = phys(c.addr + uint32_t(i));
            if (!in_flash(a) && !in_boot(a)) {
                std::ostringstream msg;
                msg << path << ":" << c.line << ": data at 0x" << std::hex << (c.addr + i)
                    << " lies outside program and boot flash";
                throw std::runtime_error(msg.str());
            }
        }

    Bus& bus = dev.bus();
    std::fill(bus.flash.begin(), bus.flash.end(), 0xFF);
    std::fill(bus.boot.begin(), bus.boot.end(), 0xFF);
    for (const HexChunk& c : hex->chunks)
        for (size_t i = 0; i < c.bytes.size(); i++) {
            uint32_t a = phys(c.addr + uint32_t(i));
            if (in_flash(a))
                bus.flash[a - kFlashBase] = c.bytes[i];
            else
                bus.boot[a - kBootBase] = c.bytes[i];
        }
    dev.flash_changed(kFlashBase, kFlashSize);
    dev.flash_changed(kBootBase, kBootSize);
}

std::string default_image_path() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = 0;
        std::filesystem::path installed = std::filesystem::path(exe).parent_path().parent_path() / "share/plover/plover.hex";
        std::error_code ec;
        if (std::filesystem::is_regular_file(installed, ec)) return installed.string();
    }
    return PLOVER_BUILD_IMAGE;
}

}  // namespace sim
