#include "image.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sim {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

[[noreturn]] void fail(const std::string& source, size_t line, const std::string& what) {
    throw std::runtime_error(source + ":" + std::to_string(line) + ": " + what);
}

}  // namespace

std::vector<HexChunk> parse_hex(const std::string& text, const std::string& source) {
    std::vector<HexChunk> chunks;
    std::istringstream in(text);
    std::string line;
    size_t lineno = 0;
    uint32_t base = 0;
    bool ended = false;
    while (std::getline(in, line)) {
        lineno++;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        if (line.empty()) continue;
        if (ended) fail(source, lineno, "record after the end-of-file record");
        if (line[0] != ':' || line.size() < 11 || (line.size() - 1) % 2 != 0)
            fail(source, lineno, "not an Intel HEX record");
        std::vector<uint8_t> rec;
        for (size_t i = 1; i < line.size(); i += 2) {
            int hi = hex_digit(line[i]), lo = hex_digit(line[i + 1]);
            if (hi < 0 || lo < 0) fail(source, lineno, "bad hexadecimal digit");
            rec.push_back(uint8_t(hi * 16 + lo));
        }
        size_t count = rec[0];
        if (rec.size() != count + 5) fail(source, lineno, "byte count does not match the record length");
        uint8_t sum = 0;
        for (uint8_t b : rec) sum = uint8_t(sum + b);
        if (sum != 0) fail(source, lineno, "checksum mismatch");
        uint32_t offset = uint32_t(rec[1]) << 8 | rec[2];
        const uint8_t* data = rec.data() + 4;
        switch (rec[3]) {
            case 0x00: {
                uint32_t addr = base + offset;
                if (!chunks.empty() && chunks.back().addr + chunks.back().bytes.size() == addr)
                    chunks.back().bytes.insert(chunks.back().bytes.end(), data, data + count);
                else
                    chunks.push_back({addr, std::vector<uint8_t>(data, data + count)});
                break;
            }
            case 0x01: ended = true; break;
            case 0x02:
                if (count != 2) fail(source, lineno, "extended segment address record of wrong length");
                base = (uint32_t(data[0]) << 8 | data[1]) << 4;
                break;
            case 0x04:
                if (count != 2) fail(source, lineno, "extended linear address record of wrong length");
                base = (uint32_t(data[0]) << 8 | data[1]) << 16;
                break;
            case 0x03:
            case 0x05: break;
            default: fail(source, lineno, "unknown record type " + std::to_string(rec[3]));
        }
    }
    if (!ended) fail(source, lineno, "no end-of-file record");
    return chunks;
}

void program_hex_file(Device& dev, const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read the firmware image " + path);
    std::stringstream ss;
    ss << f.rdbuf();
    auto chunks = parse_hex(ss.str(), path);

    // Every address is checked before anything is written, so a bad file leaves flash alone.
    auto in_flash = [](uint32_t a) { return a >= kFlashBase && a < kFlashBase + kFlashSize; };
    auto in_boot = [](uint32_t a) { return a >= kBootBase && a < kBootBase + kBootSize; };
    for (const HexChunk& c : chunks)
        for (size_t i = 0; i < c.bytes.size(); i++) {
            uint32_t a = phys(c.addr + uint32_t(i));
            if (!in_flash(a) && !in_boot(a)) {
                std::ostringstream msg;
                msg << path << ": data at 0x" << std::hex << (c.addr + i) << " lies outside program and boot flash";
                throw std::runtime_error(msg.str());
            }
        }

    Bus& bus = dev.bus();
    std::fill(bus.flash.begin(), bus.flash.end(), 0xFF);
    std::fill(bus.boot.begin(), bus.boot.end(), 0xFF);
    for (const HexChunk& c : chunks)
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

}  // namespace sim
