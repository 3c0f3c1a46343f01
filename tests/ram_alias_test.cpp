// RAM as the flash controller reads it: host buffers aliased at physical addresses take the
// place of the RAM bytes there, the rest is RAM, and past RAM's end everything reads 0.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "device.h"

namespace {

TEST(RamAlias, ReadsMixAliasesRamAndNothingByteForByte) {
    sim::Device dev;
    for (uint32_t i = 0; i < sim::kRamSize; i++) dev.bus().ram[i] = uint8_t(i * 7 + 1);
    std::array<uint8_t, 0x400> a{}, b{};
    for (size_t i = 0; i < a.size(); i++) {
        a[i] = uint8_t(0xA0 ^ i);
        b[i] = uint8_t(0x50 ^ (i * 3));
    }
    dev.set_ram_alias(0x8000, a.data(), 0x400);
    dev.set_ram_alias(0x8400, b.data(), 0x400);  // right after the first
    auto expected = [&](uint32_t addr) -> uint8_t {
        uint32_t p = sim::phys(addr);
        if (p >= 0x8000 && p < 0x8400) return a[p - 0x8000];
        if (p >= 0x8400 && p < 0x8800) return b[p - 0x8400];
        return p < sim::kRamSize ? dev.bus().ram[p] : 0;
    };
    struct Case {
        const char* what;
        uint32_t from;
        size_t n;
    };
    const Case cases[] = {
        {"RAM only", 0x100, 512},
        {"into the first alias", 0x7F00, 512},
        {"across both aliases into RAM", 0x7FFE, 0x804},
        {"one byte of the second alias", 0x87FF, 1},
        {"a KSEG1 address", 0xA0008200, 512},
        {"past RAM's end", sim::kRamSize - 8, 32},
        {"at the end of the address space", 0x1FFFFFF0, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> got(c.n, 0xEE);
        dev.read_ram(c.from, got.data(), c.n);
        size_t bad = 0;
        for (size_t i = 0; i < c.n; i++) bad += got[i] != expected(c.from + uint32_t(i));
        EXPECT_EQ(bad, 0u);
    }
}

}  // namespace
