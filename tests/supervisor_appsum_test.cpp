// The application region's checksum, computed by the firmware over the device's flash.
#include <gtest/gtest.h>

#include <cstring>

#include "cpu/native.h"
#include "handheld.h"
#include "supervisor/supervisor.h"

TEST(AppSum, SignedByteSumOfTheImageBelowTheChecksumWord) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, uint8_t>> bytes;  // physical address, value; the rest erased
        uint32_t sum;
    };
    const Case cases[] = {
        {"erased (an unsigned sum would give 0x037C7C04)", {}, 0xFFFC8004},
        {"0x80 at the first byte", {{0x1D008000, 0x80}}, 0xFFFC7F85},
        {"0x7F at the first byte", {{0x1D008000, 0x7F}}, 0xFFFC8084},
        {"four 0x00 bytes", {{0x1D010000, 0}, {0x1D020001, 0}, {0x1D030002, 0}, {0x1D03FFFB, 0}}, 0xFFFC8008},
        {"the checksum word is not summed", {{0x1D03FFFC, 0}, {0x1D03FFFF, 0}}, 0xFFFC8004},
        {"the bootloader's flash is not summed", {{0x1D007FFF, 0}, {0x1D000000, 0x7F}}, 0xFFFC8004},
    };
    for (auto& c : cases) {
        sim::Handheld hh;
        for (auto [a, v] : c.bytes) hh.dev.bus().flash[a - sim::kFlashBase] = v;
        sim::DirectFirmware fw(hh.dev);
        EXPECT_EQ(appsum(), c.sum) << c.what;
    }
    // Zeroing the whole image: 0 + the checksum word's absence.
    sim::Handheld hh;
    std::memset(hh.dev.bus().flash.data() + 0x8000, 0, 0x38000);
    sim::DirectFirmware fw(hh.dev);
    EXPECT_EQ(appsum(), 0u);
    uint32_t w = 0x12345678;
    std::memcpy(hh.dev.bus().flash.data() + 0x3FFFC, &w, 4);
    EXPECT_EQ(appsumword(), 0x12345678u);
}
