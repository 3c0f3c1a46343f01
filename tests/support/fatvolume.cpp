#include "fatvolume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "parts/card_image.h"

namespace fatvolume {

namespace {

uint32_t ld16(const std::vector<uint8_t>& v, uint64_t o) { return uint32_t(v[o]) | uint32_t(v[o + 1]) << 8; }
uint32_t ld32(const std::vector<uint8_t>& v, uint64_t o) { return ld16(v, o) | ld16(v, o + 2) << 16; }
void st16(std::vector<uint8_t>& v, uint64_t o, uint32_t x) { v[o] = uint8_t(x), v[o + 1] = uint8_t(x >> 8); }
void st32(std::vector<uint8_t>& v, uint64_t o, uint32_t x) { st16(v, o, x), st16(v, o + 2, x >> 16); }

constexpr uint16_t kDate = (2024 - 1980) << 9 | 5 << 5 | 1;  // 2024-05-01
constexpr uint16_t kTime = 12 << 11 | 30 << 5;                // 12:30

}  // namespace

Volume::Volume(unsigned fat_bits, uint64_t size_bytes, unsigned sectors_per_cluster, unsigned root_entries) {
    sim::CardImageSpec spec;
    spec.fat_bits = fat_bits;
    spec.size_bytes = size_bytes;
    spec.sectors_per_cluster = sectors_per_cluster;
    spec.root_entries = root_entries;
    std::string err;
    image = sim::make_card_image(spec, &err);
    EXPECT_FALSE(image.empty()) << err;
    read_boot_sector();
    EXPECT_EQ(bits_, fat_bits) << "mkfs.fat made another FAT width";
}

Volume::Volume(std::vector<uint8_t> img) : image(std::move(img)) { read_boot_sector(); }

void Volume::read_boot_sector() {
    if (image.size() < 512) return;
    spc_ = image[13];
    fat_start_ = ld16(image, 14);
    nfats_ = image[16];
    root_entries_ = ld16(image, 17);
    uint32_t total = ld16(image, 19) ? ld16(image, 19) : ld32(image, 32);
    fat_sectors_ = ld16(image, 22) ? ld16(image, 22) : ld32(image, 36);
    root_start_ = fat_start_ + nfats_ * fat_sectors_;
    data_start_ = root_start_ + root_entries_ * 32 / 512;
    clusters_ = (total - data_start_) / spc_;
    bits_ = clusters_ < 4085 ? 12 : clusters_ < 65525 ? 16 : 32;
    root_cluster_ = bits_ == 32 ? ld32(image, 44) : 0;
}

uint32_t Volume::end_mark() const { return bits_ == 12 ? 0xFFF : bits_ == 16 ? 0xFFFF : 0x0FFFFFFF; }

uint32_t Volume::fat(uint32_t c) const {
    uint64_t base = uint64_t(fat_start_) * 512;
    if (bits_ == 16) return ld16(image, base + 2 * uint64_t(c));
    if (bits_ == 32) return ld32(image, base + 4 * uint64_t(c)) & 0x0FFFFFFF;
    uint32_t w = ld16(image, base + c + c / 2);
    return c & 1 ? w >> 4 : w & 0xFFF;
}

void Volume::set_fat(uint32_t c, uint32_t value) {
    for (uint32_t copy = 0; copy < nfats_; copy++) {
        uint64_t base = (uint64_t(fat_start_) + uint64_t(copy) * fat_sectors_) * 512;
        if (bits_ == 16) st16(image, base + 2 * uint64_t(c), value);
        if (bits_ == 32) st32(image, base + 4 * uint64_t(c), value);
        if (bits_ == 12) {
            uint64_t o = base + c + c / 2;
            uint32_t w = ld16(image, o);
            w = c & 1 ? (w & 0x000F) | (value << 4) : (w & 0xF000) | (value & 0xFFF);
            st16(image, o, w);
        }
    }
}

void Volume::link(const std::vector<uint32_t>& chain) {
    for (size_t i = 0; i < chain.size(); i++) set_fat(chain[i], i + 1 < chain.size() ? chain[i + 1] : end_mark());
}

void Volume::write(const std::vector<uint32_t>& chain, const std::vector<uint8_t>& data) {
    size_t bytes = cluster_bytes();
    for (size_t i = 0; i < chain.size() && i * bytes < data.size(); i++) {
        size_t n = std::min(bytes, data.size() - i * bytes);
        std::memcpy(image.data() + cluster_offset(chain[i]), data.data() + i * bytes, n);
    }
}

void Volume::set_root_chain(const std::vector<uint32_t>& chain) {
    EXPECT_EQ(bits_, 32u);
    EXPECT_EQ(chain.front(), root_cluster_);
    link(chain);
    for (uint32_t c : chain) std::memset(image.data() + cluster_offset(c), 0, cluster_bytes());
}

uint64_t Volume::root_entry(uint32_t i) const {
    uint64_t off = uint64_t(i) * 32;
    if (bits_ != 32) return i < root_entries_ ? uint64_t(root_start_) * 512 + off : 0;
    uint32_t c = root_cluster_;
    for (; off >= cluster_bytes(); off -= cluster_bytes()) {
        c = fat(c);
        if (c < 2 || c >= clusters_ + 2) return 0;
    }
    return cluster_offset(c) + off;
}

uint64_t Volume::find_entry(const char* name11) const {
    for (uint32_t i = 0;; i++) {
        uint64_t e = root_entry(i);
        if (e == 0 || image[e] == 0) break;
        if (std::memcmp(image.data() + e, name11, 11) == 0) return e;
    }
    ADD_FAILURE() << "no root entry " << name11;
    return 0;
}

uint32_t Volume::first_cluster(const char* name11) const {
    uint64_t e = find_entry(name11);
    if (e == 0) return 0;
    return ld16(image, e + 26) | (bits_ == 32 ? ld16(image, e + 20) << 16 : 0);
}

void Volume::set_entry(uint32_t i, const char* name11, uint8_t attr, uint32_t first, uint32_t size) {
    uint64_t e = root_entry(i);
    ASSERT_NE(e, 0u) << "no root entry " << i;
    std::memcpy(image.data() + e, name11, 11);
    image[e + 11] = attr;
    std::memset(image.data() + e + 12, 0, 20);
    st16(image, e + 20, first >> 16);
    st16(image, e + 22, kTime);
    st16(image, e + 24, kDate);
    st16(image, e + 26, first & 0xFFFF);
    st32(image, e + 28, size);
}

void Volume::add_file(uint32_t i, const char* name11, const std::vector<uint32_t>& chain,
                      const std::vector<uint8_t>& data, uint32_t size) {
    if (!chain.empty()) {
        link(chain);
        write(chain, data);
    }
    set_entry(i, name11, 0x20, chain.empty() ? 0 : chain.front(), size ? size : uint32_t(data.size()));
}

std::vector<uint32_t> run(uint32_t first, uint32_t n) {
    std::vector<uint32_t> v(n);
    for (uint32_t i = 0; i < n; i++) v[i] = first + i;
    return v;
}

std::vector<uint32_t> scattered(uint32_t first, uint32_t n) {
    EXPECT_TRUE(n != 0 && (n & (n - 1)) == 0);
    std::vector<uint32_t> v(n);
    for (uint32_t i = 0; i < n; i++) v[i] = first + uint32_t(uint64_t(i) * 1031 % n);
    return v;
}

}  // namespace fatvolume
