// Cards with broken volumes: every boot-sector field out of range, broken cluster chains,
// a directory without an end, a truncated image. Each is a failed mount or a search or read
// that ends, in bounded device time, never a crash or a hang.
#include <cstring>
#include <functional>

#include "fs_card.h"

using namespace fstest;
using sim::CardEntry;

namespace {

uint32_t ld16(const std::vector<uint8_t>& v, size_t o) { return uint32_t(v[o]) | uint32_t(v[o + 1]) << 8; }
uint32_t ld32(const std::vector<uint8_t>& v, size_t o) { return ld16(v, o) | ld16(v, o + 2) << 16; }
void st16(std::vector<uint8_t>& v, size_t o, uint32_t x) { v[o] = uint8_t(x), v[o + 1] = uint8_t(x >> 8); }
void st32(std::vector<uint8_t>& v, size_t o, uint32_t x) { st16(v, o, x), st16(v, o + 2, x >> 16); }

// Where things are in an image, from its boot sector (volume at sector 0).
struct Geometry {
    unsigned bits;
    uint32_t fat, root, data, spc;
    explicit Geometry(const std::vector<uint8_t>& v, unsigned b) : bits(b) {
        spc = v[13];
        fat = ld16(v, 14) * 512;
        uint32_t fatsz = ld16(v, 22) ? ld16(v, 22) : ld32(v, 36);
        root = fat + v[16] * fatsz * 512;
        data = root + ld16(v, 17) * 32;
    }
    size_t cluster(uint32_t c) const { return data + size_t(c - 2) * spc * 512; }
    size_t entry_offset(const std::vector<uint8_t>& v, const char* name11) const {
        size_t dir = bits == 32 ? cluster(ld32(v, 44)) : root;
        for (size_t e = dir; e < dir + 512 * spc; e += 32)
            if (std::memcmp(&v[e], name11, 11) == 0) return e;
        return 0;
    }
    uint32_t first(const std::vector<uint8_t>& v, const char* name11) const {
        size_t e = entry_offset(v, name11);
        return ld16(v, e + 26) | (bits == 32 ? ld16(v, e + 20) << 16 : 0);
    }
    void set_fat(std::vector<uint8_t>& v, uint32_t c, uint32_t value) const {
        for (size_t copy = 0; copy < 2; copy++) {
            size_t base = fat + copy * (root - fat) / 2;
            if (bits == 16) st16(v, base + 2 * c, value);
            if (bits == 32) st32(v, base + 4 * c, value);
            if (bits == 12) {
                size_t o = base + c + c / 2;
                uint32_t w = ld16(v, o);
                w = c & 1 ? (w & 0x000F) | (value << 4) : (w & 0xF000) | (value & 0xFFF);
                st16(v, o, w);
            }
        }
    }
};

const std::vector<uint8_t>& base_image(unsigned bits) {
    static std::map<unsigned, std::vector<uint8_t>> cache;
    auto it = cache.find(bits);
    if (it != cache.end()) return it->second;
    sim::CardImageSpec s;
    s.fat_bits = bits;
    s.size_bytes = bits == 12 ? 1ull << 20 : bits == 16 ? 16ull << 20 : 40ull << 20;
    s.sectors_per_cluster = 1;
    s.entries = {CardEntry::file("APP.HEX", pattern_bytes(8 * 512, 9)), CardEntry::file("B.HEX", bytes_of("b"))};
    return cache.emplace(bits, image_of(s)).first->second;
}

// What the bootloader does with a card: mount, count the files of a search, open and read
// APP.HEX. Returns whether it mounted; the device time it took in *took.
bool exercise(std::vector<uint8_t> img, sim::Cycle* took, size_t* bytes_read, size_t* listed) {
    Rig rig(std::move(img));
    sim::Cycle t0 = rig.now();
    bool mounted = rig.mount() != 0;
    *listed = rig.list("*.*").size();
    auto got = rig.read("APP.HEX", 1, 64);
    *bytes_read = got ? got->size() : 0;
    *took = rig.now() - t0;
    return mounted;
}

struct Corruption {
    const char* name;
    unsigned bits;
    std::function<void(std::vector<uint8_t>&, const Geometry&)> apply;
    bool mounts;  // whether the volume still mounts (then a search or read must end short)
};

}  // namespace

TEST(FsCorrupt, BrokenVolumesFailToMountOrEndTheirReadsInBoundedTime) {
    using V = std::vector<uint8_t>;
    using G = Geometry;
    const Corruption cases[] = {
        {"sector size 1024", 16, [](V& v, const G&) { st16(v, 11, 1024); }, false},
        {"sector size 0", 16, [](V& v, const G&) { st16(v, 11, 0); }, false},
        {"sectors per cluster 0", 16, [](V& v, const G&) { v[13] = 0; }, false},
        {"sectors per cluster 3", 16, [](V& v, const G&) { v[13] = 3; }, false},
        {"no reserved sectors", 16, [](V& v, const G&) { st16(v, 14, 0); }, false},
        {"no FATs", 16, [](V& v, const G&) { v[16] = 0; }, false},
        {"three FATs", 16, [](V& v, const G&) { v[16] = 3; }, false},
        {"FAT size 0", 16, [](V& v, const G&) { st16(v, 22, 0); st32(v, 36, 0); }, false},
        {"FAT too small for the clusters", 16, [](V& v, const G&) { st16(v, 22, 2); }, false},
        {"total sectors 0", 16, [](V& v, const G&) { st16(v, 19, 0); st32(v, 32, 0); }, false},
        {"total sectors inside the system area", 16, [](V& v, const G&) { st16(v, 19, 20); st32(v, 32, 0); }, false},
        {"total sectors far beyond the card", 16, [](V& v, const G&) { st16(v, 19, 0); st32(v, 32, 0xFFFFFFF0); }, false},
        {"no root entries", 16, [](V& v, const G&) { st16(v, 17, 0); }, false},
        {"root entries not a whole sector", 16, [](V& v, const G&) { st16(v, 17, 17); }, false},
        {"no boot signature", 16, [](V& v, const G&) { v[510] = 0; }, false},
        {"FAT32 root cluster 0", 32, [](V& v, const G&) { st32(v, 44, 0); }, false},
        {"FAT32 root cluster out of range", 32, [](V& v, const G&) { st32(v, 44, 0x0FFFFFF0); }, false},
        {"FAT32 with a fixed root area", 32, [](V& v, const G&) { st16(v, 17, 512); }, false},
        {"FAT12 with FAT32 cluster count", 12, [](V& v, const G&) { st16(v, 19, 0); st32(v, 32, 0x2000000); }, false},
        // Chains: the file must not read past the break.
        {"chain loops back", 16, [](V& v, const G& g) { uint32_t c = g.first(v, "APP     HEX"); g.set_fat(v, c + 3, c); }, true},
        {"chain loops on itself", 12, [](V& v, const G& g) { uint32_t c = g.first(v, "APP     HEX"); g.set_fat(v, c + 2, c + 2); }, true},
        {"chain into a free cluster", 32, [](V& v, const G& g) { uint32_t c = g.first(v, "APP     HEX"); g.set_fat(v, c + 2, 0); }, true},
        {"chain into a bad cluster", 16, [](V& v, const G& g) { uint32_t c = g.first(v, "APP     HEX"); g.set_fat(v, c + 2, 0xFFF7); }, true},
        {"chain into cluster 1", 12, [](V& v, const G& g) { uint32_t c = g.first(v, "APP     HEX"); g.set_fat(v, c + 2, 1); }, true},
        {"chain out of range", 16, [](V& v, const G& g) { uint32_t c = g.first(v, "APP     HEX"); g.set_fat(v, c + 2, 0xFFEF); }, true},
        {"first cluster 0 with a size", 16, [](V& v, const G& g) { st16(v, g.entry_offset(v, "APP     HEX") + 26, 0); }, true},
        {"size beyond the volume", 32, [](V& v, const G& g) { st32(v, g.entry_offset(v, "APP     HEX") + 28, 0xFFFFFFFF); }, true},
        {"FAT32 root chain loops", 32, [](V& v, const G& g) { uint32_t r = ld32(v, 44); g.set_fat(v, r, r); }, false},
        // A directory with no end marker: every slot used by entries that match nothing.
        {"root without an end marker", 16,
         [](V& v, const G& g) {
             for (size_t e = g.root; e < g.data; e += 32) {
                 std::memcpy(&v[e], "JUNK    BIN", 11);
                 v[e + 11] = 0x20;
             }
         },
         true},
        {"FAT32 root cluster without an end marker, chain into itself", 32,
         [](V& v, const G& g) {
             uint32_t r = ld32(v, 44);
             for (size_t e = g.cluster(r); e < g.cluster(r) + 512; e += 32) std::memcpy(&v[e], "JUNK    BIN", 11);
             g.set_fat(v, r, r);
         },
         false},
        {"truncated inside the FAT", 16, [](V& v, const G& g) { v.resize(g.fat + 1024); }, true},
        {"truncated after the boot sector", 32, [](V& v, const G&) { v.resize(512); }, false},
        {"FAT32 root directory without an end marker, chain ends", 32,
         [](V& v, const G& g) {
             uint32_t r = ld32(v, 44);
             for (size_t e = g.cluster(r); e < g.cluster(r) + 512; e += 32) std::memcpy(&v[e], "JUNK    BIN", 11);
         },
         true},
    };
    for (const Corruption& c : cases) {
        SCOPED_TRACE(c.name);
        auto img = base_image(c.bits);
        Geometry g(img, c.bits);
        c.apply(img, g);
        sim::Cycle took = 0;
        size_t bytes = 0, listed = 0;
        bool mounted = false;
        EXPECT_NO_THROW(mounted = exercise(img, &took, &bytes, &listed));
        EXPECT_EQ(mounted, c.mounts);
        EXPECT_LE(bytes, 8u * 512) << "never more than the file holds";
        if (c.mounts && std::string(c.name).find("chain") != std::string::npos &&
            std::string(c.name).find("root") == std::string::npos)
            EXPECT_LT(bytes, 8u * 512) << "the read ends at the break";
        if (!c.mounts) EXPECT_EQ(listed, 0u);
        EXPECT_LE(listed, 4096u);
        EXPECT_LT(took, sim::from_ms(1500)) << sim::to_seconds(took);
    }
}

// Exactly where reads of APP.HEX (8 clusters of 512 bytes from cluster c) end on each width.
TEST(FsCorrupt, ACircularChainIsRefusedAtOpenAndABrokenOneReadsUpToTheBreak) {
    struct Case {
        const char* name;
        uint32_t at;      // cluster c + at gets the entry below
        int to;           // c + to, or a raw entry value when negative
        int expect;       // bytes read; -1: FSfopen refuses the file
    };
    const Case cases[] = {
        {"loop back to the start", 3, 0, -1},        {"loop back to the second cluster", 3, 1, -1},
        {"loop on itself at the end", 7, 7, -1},     {"loop after the file's end", 7, 5, -1},
        {"free cluster after three", 2, -1, 3 * 512}, {"cluster 1 after one", 0, -2, 512},
        {"end after five", 4, -3, 5 * 512},
    };
    for (unsigned bits : {12u, 16u, 32u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(bits) + ": " + c.name);
            auto img = base_image(bits);
            Geometry g(img, bits);
            uint32_t first = g.first(img, "APP     HEX");
            uint32_t eoc = bits == 12 ? 0xFFF : bits == 16 ? 0xFFFF : 0x0FFFFFFF;
            uint32_t value = c.to >= 0 ? first + uint32_t(c.to) : c.to == -1 ? 0 : c.to == -2 ? 1 : eoc;
            g.set_fat(img, first + c.at, value);
            Rig rig(img);
            ASSERT_NE(rig.mount(), 0);
            auto got = rig.read("APP.HEX");
            if (c.expect < 0) {
                EXPECT_FALSE(got);
                continue;
            }
            ASSERT_TRUE(got);
            EXPECT_EQ(got->size(), size_t(c.expect));
            auto whole = pattern_bytes(8 * 512, 9);
            EXPECT_TRUE(std::equal(got->begin(), got->end(), whole.begin()));
        }
    }
}

TEST(FsCorrupt, AFat32RootInACircleIsNamedAsTheMountsReason) {
    auto img = base_image(32);
    Geometry g(img, 32);
    uint32_t r = ld32(img, 44);
    g.set_fat(img, r, r);
    Rig rig(img);
    EXPECT_EQ(FSmount(), MOUNT_ROOT_CIRCLE);
}
