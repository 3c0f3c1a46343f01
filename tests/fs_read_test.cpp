// Opening and reading files: byte for byte as mtype gives them, across clusters and fragments,
// the partial-item rule, the ways FSfopen refuses, and reads that end on a card fault.
#include <cstring>

#include "fs_card.h"

using namespace fstest;
using sim::CardEntry;

namespace {

struct Volume {
    sim::CardImageSpec spec;
    std::vector<uint8_t> image;
};

// A FAT16 volume with 1-sector clusters and a file BIG.BIN that runs through a hole left by a
// deleted file, so its chain has two fragments.
const Volume& fragmented() {
    static Volume v = [] {
        Volume v;
        v.spec.fat_bits = 16;
        v.spec.size_bytes = 16ull << 20;
        v.spec.sectors_per_cluster = 1;
        v.spec.entries = {
            CardEntry::file("A.BIN", pattern_bytes(3000, 1)),
            CardEntry::file("HOLE.BIN", pattern_bytes(5000, 2)),
            CardEntry::file("C.BIN", pattern_bytes(700, 3)),
            CardEntry::remove("HOLE.BIN"),
            CardEntry::file("BIG.BIN", pattern_bytes(70000, 4)),
            CardEntry::file("TEN.BIN", bytes_of("0123456789")),
            CardEntry::file("EMPTY.BIN", {}),
            CardEntry::directory("SUBDIR"),
        };
        v.image = image_of(v.spec);
        return v;
    }();
    return v;
}

std::vector<uint8_t> mtype(const std::vector<uint8_t>& image, const std::string& name) {
    std::string err;
    auto bytes = sim::card_image_file(image, name, 0, &err);
    EXPECT_TRUE(bytes) << err;
    return bytes.value_or(std::vector<uint8_t>{});
}

// First cluster of a root entry of a FAT16 image (to place faults and to check the fixture).
uint32_t first_cluster(const std::vector<uint8_t>& img, const char* name11) {
    auto ld16 = [&](size_t o) { return uint32_t(img[o]) | uint32_t(img[o + 1]) << 8; };
    size_t root = (ld16(14) + size_t(img[16]) * ld16(22)) * 512;
    for (size_t e = root; e < root + ld16(17) * 32; e += 32)
        if (std::memcmp(&img[e], name11, 11) == 0) return ld16(e + 26);
    return 0;
}

}  // namespace

TEST(FsRead, FilesAcrossClustersAndFragmentsReadBackAsMtypeGivesThem) {
    const Volume& v = fragmented();
    uint32_t hole = first_cluster(v.image, "A       BIN") + 6;  // A.BIN takes 6 clusters
    ASSERT_EQ(first_cluster(v.image, "BIG     BIN"), hole) << "BIG.BIN starts in the hole";
    ASSERT_LT(first_cluster(v.image, "BIG     BIN"), first_cluster(v.image, "C       BIN"));

    Rig rig(v.image);
    ASSERT_NE(rig.mount(), 0);
    for (const char* name : {"BIG.BIN", "A.BIN", "C.BIN", "TEN.BIN"}) {
        auto want = mtype(v.image, name);
        ASSERT_FALSE(want.empty());
        struct Items {
            size_t size, n;
        };
        for (Items it : {Items{1, 1}, Items{8, 1}, Items{1, 512}, Items{3, 333}, Items{512, 3}, Items{100000, 1}}) {
            SCOPED_TRACE(std::string(name) + " items of " + std::to_string(it.size) + " x " + std::to_string(it.n));
            auto got = rig.read(name, it.size, it.n);
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, want);
            ASSERT_NE(rig.mount(), 0);  // frees the slot for the next open
        }
    }
}

TEST(FsRead, APartialItemIsCopiedAndConsumedButNotCounted) {
    Rig rig(fragmented().image);
    ASSERT_NE(rig.mount(), 0);
    FSFILE* f = FSfopen("TEN.BIN", "r");
    ASSERT_NE(f, nullptr);
    char buf[16];
    std::memset(buf, '-', sizeof buf);
    EXPECT_EQ(FSfread(buf, 4, 2, f), 2u);
    EXPECT_EQ(FSfread(buf + 8, 4, 1, f), 0u) << "2 bytes left: no whole item";
    EXPECT_EQ(std::string(buf, 11), "0123456789-") << "the partial item's bytes are copied";
    EXPECT_EQ(FSfread(buf, 1, 1, f), 0u) << "and consumed";
    ASSERT_NE(rig.mount(), 0);
    f = FSfopen("TEN.BIN", "r");
    EXPECT_EQ(FSfread(buf, 0, 5, f), 0u);
    EXPECT_EQ(FSfread(buf, 5, 0, f), 0u);
    EXPECT_EQ(FSfread(buf, 3, 5, f), 3u) << "9 bytes in three items, the tenth a partial one";
    EXPECT_EQ(buf[9], '9');
    ASSERT_NE(rig.mount(), 0);
    f = FSfopen("EMPTY.BIN", "r");
    ASSERT_NE(f, nullptr) << "an empty file opens";
    EXPECT_EQ(FSfread(buf, 1, 1, f), 0u);
}

TEST(FsRead, FopenRefusesBadNamesModesMissingFilesDirectoriesAndATakenSlot) {
    Rig rig(fragmented().image);
    EXPECT_EQ(FSfopen("TEN.BIN", "r"), nullptr) << "nothing mounted";
    ASSERT_NE(rig.mount(), 0);
    struct Case {
        const char* name;
        const char* mode;
    };
    for (Case c : {Case{"NONE.BIN", "r"}, Case{"TEN.BIN", "w"}, Case{"TEN.BIN", "a"}, Case{"TEN.BIN", ""},
                   Case{"TEN.BIN", "+r"}, Case{"ABCDEFGHI.BIN", "r"}, Case{"TEN.BINX", "r"}, Case{"TEN.BIN.BIN", "r"},
                   Case{"TEN", "r"}, Case{"", "r"}, Case{"*.BIN", "r"}, Case{"TEN?BIN", "r"}, Case{"SUBDIR", "r"},
                   Case{"HOLE.BIN", "r"}}) {
        SCOPED_TRACE(std::string(c.name) + " mode " + c.mode);
        EXPECT_EQ(FSfopen(c.name, c.mode), nullptr);
    }
    for (const char* mode : {"r", "R", "rb"}) {
        SCOPED_TRACE(mode);
        FSFILE* f = FSfopen("ten.bin", mode);
        ASSERT_NE(f, nullptr) << "names compare without regard to case";
        EXPECT_EQ(FSfopen("A.BIN", "r"), nullptr) << "slot taken";
        ASSERT_NE(rig.mount(), 0);
    }
}

TEST(FsRead, AReadThatMeetsACardFaultEndsWithWhatCameBefore) {
    const Volume& v = fragmented();
    auto want = mtype(v.image, "BIG.BIN");
    // The volume starts at sector 0; data sectors follow the root directory.
    auto ld16 = [&](size_t o) { return uint32_t(v.image[o]) | uint32_t(v.image[o + 1]) << 8; };
    uint32_t data = ld16(14) + v.image[16] * ld16(22) + ld16(17) * 32 / 512;
    uint32_t first = first_cluster(v.image, "BIG     BIN");
    sim::SdCardOptions o;
    o.error_at_block = data + (first - 2) + 3;  // the file's fourth sector
    {
        Rig rig(v.image, o);
        ASSERT_NE(rig.mount(), 0);
        auto got = rig.read("BIG.BIN", 1, 100);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->size(), 3u * 512);
        EXPECT_TRUE(std::equal(got->begin(), got->end(), want.begin()));
    }
    // Taken out in the middle: the read ends within the access time-out and nothing resets.
    Rig rig(v.image);
    ASSERT_NE(rig.mount(), 0);
    FSFILE* f = FSfopen("BIG.BIN", "r");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> buf(20000);
    ASSERT_EQ(FSfread(buf.data(), 1, 10000, f), 10000u);
    rig.hh.slot.remove();
    sim::Cycle t0 = rig.now();
    EXPECT_EQ(FSfread(buf.data(), 1, 10000, f), 240u) << "what the buffered sector still held";
    EXPECT_LT(rig.now() - t0, sim::from_ms(150));
    EXPECT_EQ(rig.mount(), 0);
}

// Bit errors on the bus: a block whose CRC16 does not match is read again, up to three times;
// the third bad copy fails the read. An error inside the card, with a CRC that matches, cannot
// be seen here (the HEX records' checksums catch it).
TEST(FsRead, ABlockWithABadCrcIsReadAgainAndFailsAfterThreeBadCopies) {
    const Volume& v = fragmented();
    auto whole = mtype(v.image, "BIG.BIN");
    struct Case {
        const char* name;
        std::vector<uint64_t> reads;  // flipped, counted from the open's last read
        bool crc_matches;
        bool whole_file;  // the read gives the whole file as it is
    };
    const Case cases[] = {
        {"one bad copy of the first block", {0}, false, true},
        {"two bad copies of the first block", {0, 1}, false, true},
        {"bad copies of several blocks", {3, 10, 11, 40, 90}, false, true},
        {"three bad copies of the first block", {0, 1, 2}, false, false},
        {"three bad copies of a later block", {30, 31, 32}, false, false},
        {"one flip with a matching CRC", {5}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(v.image);
        ASSERT_NE(rig.mount(), 0);
        FSFILE* f = FSfopen("BIG.BIN", "r");
        ASSERT_NE(f, nullptr);
        uint64_t from = rig.card->blocks_read();
        sim::BitFlips flips;
        for (uint64_t r : c.reads) flips.reads.push_back(from + r);
        flips.crc_matches = c.crc_matches;
        rig.card->set_flips(flips);
        std::vector<uint8_t> got(whole.size());
        size_t n = FSfread(got.data(), 1, got.size(), f);
        EXPECT_EQ(rig.card->flipped_reads(), c.reads.size());
        if (c.whole_file) {
            EXPECT_EQ(n, whole.size());
            EXPECT_TRUE(got == whole);
        } else if (c.crc_matches) {
            EXPECT_EQ(n, whole.size()) << "the card's own error passes the driver";
            EXPECT_FALSE(got == whole);
        } else {
            EXPECT_LT(n, whole.size()) << "the read ends at the block";
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + std::ptrdiff_t(n), whole.begin()));
        }
    }
}
