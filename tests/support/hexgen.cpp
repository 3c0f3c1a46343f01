#include "support/hexgen.h"

#include <cstdio>
#include <string>

namespace hexgen {

std::string record_len(uint8_t length, uint8_t type, uint16_t addr, const Bytes& data, const std::string& eol) {
    uint8_t sum = uint8_t(length + (addr >> 8) + addr + type);
    char b[16];
    std::snprintf(b, sizeof b, ":%02X%04X%02X", length, addr, type);
    std::string s = b;
    for (uint8_t v : data) {
        std::snprintf(b, sizeof b, "%02X", v);
        s += b;
        sum = uint8_t(sum + v);
    }
    std::snprintf(b, sizeof b, "%02X", uint8_t(-sum));
    return s + b + eol;
}

std::string line(const Rec& r, uint8_t bad_sum) {
    std::string s = record(r.type, uint16_t(r.addr16), r.data, "\n");
    if (!bad_sum) return s;
    // The checksum is the record's last two digits, before the LF.
    unsigned sum = unsigned(std::stoul(s.substr(s.size() - 3, 2), nullptr, 16));
    char b[4];
    std::snprintf(b, sizeof b, "%02X", uint8_t(sum + bad_sum));
    return s.replace(s.size() - 3, 2, b);
}

std::string file(const std::vector<Rec>& recs) {
    std::string s;
    for (const Rec& r : recs) s += line(r);
    return s;
}

std::string record(uint8_t type, uint16_t addr, const Bytes& data, const std::string& eol) {
    return record_len(uint8_t(data.size()), type, addr, data, eol);
}

Writer& Writer::ela(uint16_t hi) {
    text_ += record(4, 0, {uint8_t(hi >> 8), uint8_t(hi)});
    hi_ = hi;
    return *this;
}

Writer& Writer::data(uint32_t addr, const Bytes& bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        uint32_t a = addr + uint32_t(i);
        if (int(a >> 16) != hi_) ela(uint16_t(a >> 16));
        size_t n = std::min(max_, bytes.size() - i);
        n = std::min<size_t>(n, 0x10000 - (a & 0xFFFF));  // a record never wraps its segment
        text_ += record(0, uint16_t(a), Bytes(bytes.begin() + long(i), bytes.begin() + long(i + n)));
        i += n;
    }
    return *this;
}

Writer& Writer::eof() {
    text_ += record(1, 0, {});
    return *this;
}

Writer& Writer::raw(const std::string& t) {
    text_ += t;
    return *this;
}

Writer& config_records(Writer& w, uint16_t app_id) {
    w.data(0x1FC00BF0, {uint8_t(app_id >> 8), uint8_t(app_id), 0xFF, 0xFF});
    w.data(0x1FC00BF4, {0xD9, 0x79, 0xF9, 0xFF});
    w.data(0x1FC00BF8, {0xD9, 0x0F, 0xEB, 0xFF});
    w.data(0x1FC00BFC, {0xFF, 0xFF, 0xFF, 0x7F});
    return w;
}

std::string app_file(const Bytes& image, uint16_t app_id, size_t max_record) {
    Writer w(max_record);
    config_records(w, app_id);
    size_t i = 0;
    while (i < image.size()) {
        if (image[i] == 0xFF) {
            i++;
            continue;
        }
        size_t j = i;
        while (j < image.size() && image[j] != 0xFF) j++;
        w.data(0x1D008000 + uint32_t(i), Bytes(image.begin() + long(i), image.begin() + long(j)));
        i = j;
    }
    w.eof();
    return w.text();
}

uint32_t region_sum(const Bytes& image) {
    uint32_t sum = 0;
    for (uint32_t k = 0; k < 0x38000 - 4; k++) sum += uint32_t(int32_t(int8_t(k < image.size() ? image[k] : 0xFF)));
    return sum;
}

}  // namespace hexgen
