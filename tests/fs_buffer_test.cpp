// The one sector buffer shared by the directory, the FAT and the open file: reads byte by
// byte stay right when searches and chain steps load other sectors into it in between, and
// nothing of an old file is handed out once a mount has started again.
#include "fs_card.h"

using namespace fstest;
using sim::CardEntry;

namespace {

std::vector<uint8_t> image(unsigned bits, unsigned spc) {
    sim::CardImageSpec spec;
    spec.fat_bits = bits;
    spec.size_bytes = bits == 32 ? 64ull << 20 : bits == 16 ? 16ull << 20 : 2ull << 20;
    spec.sectors_per_cluster = spc;
    spec.entries = {CardEntry::file("A.HEX", pattern_bytes(700, 1)), CardEntry::file("B.HEX", pattern_bytes(5000, 2)),
                    CardEntry::file("C.HEX", pattern_bytes(9, 3))};
    return image_of(spec);
}

}  // namespace

TEST(FsBuffer, ByteReadsBetweenSearchesAndLongReadsKeepTheirPlace) {
    for (unsigned bits : {12u, 16u, 32u}) {
        SCOPED_TRACE(bits);
        auto img = image(bits, 1);
        auto want = *sim::card_image_file(img, "B.HEX", 0, nullptr);
        Rig rig(img);
        ASSERT_NE(rig.mount(), 0);
        FSFILE* f = FSfopen("B.HEX", "r");
        ASSERT_NE(f, nullptr);
        std::vector<uint8_t> got;
        SearchRec rec;
        uint8_t buf[40];
        for (size_t step = 0; got.size() < want.size(); step++) {
            // A search between reads puts the directory sector into the buffer.
            if (step % 7 == 0) ASSERT_EQ(FindFirst("*.HEX", 0x27, &rec), 0);
            if (step % 7 == 3) FindNext(&rec);
            size_t n = step % 5 == 4 ? 37 : 1;  // now and then a read that crosses sectors
            size_t items = FSfread(buf, 1, n, f);
            if (items == 0) break;
            got.insert(got.end(), buf, buf + items);
        }
        EXPECT_EQ(got, want);
        EXPECT_EQ(FSfread(buf, 1, 1, f), 0u) << "at the end";
    }
}

TEST(FsBuffer, AMountThatFailsHandsOutNothingOfTheFileBefore) {
    auto img = image(16, 4);
    Rig rig(img);
    ASSERT_NE(rig.mount(), 0);
    FSFILE* f = FSfopen("A.HEX", "r");
    ASSERT_NE(f, nullptr);
    uint8_t buf[8];
    ASSERT_EQ(FSfread(buf, 1, 1, f), 1u);
    ASSERT_EQ(FSfread(buf, 1, 1, f), 1u) << "from the buffer";
    rig.hh.slot.remove();
    EXPECT_EQ(rig.mount(), 0);
    EXPECT_EQ(FSfread(buf, 1, 1, f), 0u) << "the slot is free once a mount has begun";
    EXPECT_EQ(FSfread(buf, 4, 1, f), 0u);
}

TEST(FsBuffer, OneItemCallsRefuseWhatAnyCallRefuses) {
    auto img = image(16, 4);
    Rig rig(img);
    ASSERT_NE(rig.mount(), 0);
    FSFILE* f = FSfopen("C.HEX", "r");
    ASSERT_NE(f, nullptr);
    uint8_t buf[16] = {};
    ASSERT_EQ(FSfread(buf, 1, 1, f), 1u);  // the sector is now in the buffer
    EXPECT_EQ(FSfread(nullptr, 1, 1, f), 0u);
    EXPECT_EQ(FSfread(buf, 1, 1, nullptr), 0u);
    EXPECT_EQ(FSfread(buf, 1, 1, reinterpret_cast<FSFILE*>(buf)), 0u);
    EXPECT_EQ(FSfread(buf, 0, 1, f), 0u);
    EXPECT_EQ(FSfread(buf, 9, 1, f), 0u) << "8 bytes left: no whole item";
    auto want = *sim::card_image_file(img, "C.HEX", 0, nullptr);
    EXPECT_TRUE(std::equal(want.begin() + 1, want.end(), buf)) << "though its bytes are copied";
    EXPECT_EQ(FSfread(buf, 1, 1, f), 0u) << "and consumed";
}
