// The checksum of the application region: the sum of its bytes below the checksum word, each
// taken as a signed 8-bit value, whatever the bytes are.
#include <gtest/gtest.h>

#include <functional>

#include "cpu/native.h"
#include "handheld.h"
#include "supervisor/supervisor.h"

namespace {

using sim::kFlashBase;

uint32_t byte_loop_sum(const std::vector<uint8_t>& flash) {
    uint32_t s = 0;
    for (uint32_t a = APP_BASE; a < APP_SUMWORD; a++) s += uint32_t(int32_t(int8_t(flash[a - kFlashBase])));
    return s;
}

TEST(AppSum, EqualsTheSignedByteSumForEveryKindOfImage) {
    struct Case {
        const char* name;
        std::function<uint8_t(uint32_t offset)> byte;
    };
    const Case cases[] = {
        {"erased", [](uint32_t) { return uint8_t(0xFF); }},
        {"all 0x80, the most negative bytes", [](uint32_t) { return uint8_t(0x80); }},
        {"all 0x7F, the most positive bytes", [](uint32_t) { return uint8_t(0x7F); }},
        {"zeros", [](uint32_t) { return uint8_t(0); }},
        {"bytes 0..255 over and over", [](uint32_t o) { return uint8_t(o); }},
        {"pseudo-random", [](uint32_t o) { return uint8_t((o * 2654435761u) >> 13); }},
        {"only the last byte below the checksum word set",
         [](uint32_t o) { return o == APP_SUMWORD - APP_BASE - 1 ? uint8_t(0x01) : uint8_t(0); }},
    };
    sim::Handheld hh;
    sim::DirectFirmware fw(hh.dev);
    auto& flash = hh.dev.bus().flash;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t a = APP_BASE; a < APP_END; a++) flash[a - kFlashBase] = c.byte(a - APP_BASE);
        // The checksum word itself and the bootloader's own flash do not count.
        for (uint32_t a = APP_SUMWORD; a < APP_END; a++) flash[a - kFlashBase] = 0x55;
        for (uint32_t a = APP_BASE - 64; a < APP_BASE; a++) flash[a - kFlashBase] = 0x80;
        EXPECT_EQ(appsum(), byte_loop_sum(flash));
    }
}

}  // namespace
