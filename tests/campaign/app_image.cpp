#include "app_image.h"

#include "support/hexgen.h"

namespace campaign {

std::string hex_line(const HexRecord& r) { return hexgen::record(r.type, uint16_t(r.addr), r.data); }

std::string hex_text(const std::vector<HexRecord>& recs) {
    std::string s;
    for (const auto& r : recs) s += hex_line(r);
    return s;
}

std::vector<HexRecord> config_records(uint16_t id) {
    // DEVCFG3..DEVCFG0 as the application's build writes them; only the App ID is looked at.
    return {{4, 0, {0x1F, 0xC0}},
            {0, 0x0BF0, {uint8_t(id >> 8), uint8_t(id), 0xFF, 0xFF}},
            {0, 0x0BF4, {0xD9, 0x79, 0xF8, 0xFF}},
            {0, 0x0BF8, {0xFF, 0xDB, 0xCB, 0xFF}},
            {0, 0x0BFC, {0xFF, 0xFF, 0xFF, 0x7F}}};
}

uint32_t region_sum(const std::vector<uint8_t>& region) {
    uint32_t s = 0;
    for (uint32_t i = 0; i < kRegionSize - 4 && i < region.size(); i++) s += uint32_t(int32_t(int8_t(region[i])));
    return s;
}

TestApp make_app(const std::string& name, uint32_t bytes, uint32_t seed, uint32_t reclen, uint32_t skew) {
    TestApp app;
    app.name = name;
    app.region.assign(kRegionSize, 0xFF);
    uint32_t start = kEntry, max = kAppEnd - 4 - kEntry;
    if (bytes > max) start = kAppBase, max = kRegionSize - 4, skew = 0;
    if (bytes > max) bytes = max;
    // At the entry: lui t0,0xBF80; li t1,1; loop: sw t1,8(t0) (WDTCONSET); b loop; nop.
    const uint8_t loop[] = {0x80, 0xBF, 0x08, 0x3C, 0x01, 0x00, 0x09, 0x24, 0x08, 0x00, 0x09, 0xAD,
                            0xFE, 0xFF, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00};
    uint32_t x = seed * 2654435761u + 0x9E3779B9u;
    for (uint32_t i = 0; i < bytes; i++) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        app.region[start - kAppBase + i] = uint8_t(x);
    }
    for (uint32_t i = 0; i < sizeof loop && kEntry + i < start + bytes; i++) app.region[kEntry - kAppBase + i] = loop[i];

    std::vector<HexRecord> recs = config_records();
    uint32_t hi = 0xFFFFFFFF;
    auto emit = [&](uint32_t a, uint32_t n) {
        if ((a >> 16) != hi) {
            hi = a >> 16;
            recs.push_back({4, 0, {uint8_t(hi >> 8), uint8_t(hi)}});
        }
        const uint8_t* p = &app.region[a - kAppBase];
        recs.push_back({0, uint16_t(a), std::vector<uint8_t>(p, p + n)});
    };
    uint32_t a = start, end = start + bytes;
    if (skew && skew < end - a) {  // a short first record, so that the rest sits off the row grid
        emit(a, skew);
        a += skew;
    }
    while (a < end) {
        uint32_t n = end - a < reclen ? end - a : reclen;
        if ((a & 0xFFFF) + n > 0x10000) n = 0x10000 - (a & 0xFFFF);  // a record stays in its segment
        emit(a, n);
        a += n;
    }
    recs.push_back({1, 0, {}});
    app.hex = hex_text(recs);
    app.sum = region_sum(app.region);
    for (int i = 0; i < 4; i++) app.region[kSumWord - kAppBase + i] = uint8_t(app.sum >> (8 * i));
    return app;
}

uint32_t sum_word(const std::vector<uint8_t>& region) {
    const uint8_t* w = &region[kSumWord - kAppBase];
    return uint32_t(w[0]) | uint32_t(w[1]) << 8 | uint32_t(w[2]) << 16 | uint32_t(w[3]) << 24;
}

}  // namespace campaign
