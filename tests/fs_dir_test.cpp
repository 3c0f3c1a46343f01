// Root-directory searches: slot order, deleted and long-name entries, attributes, patterns,
// names and timestamps, on images made by mtools.
#include <cstring>

#include "fs_card.h"

using namespace fstest;
using sim::CardEntry;

namespace {

uint32_t fat_timestamp(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
    return ((y - 1980) << 9 | mo << 5 | d) << 16 | (h << 11 | mi << 5 | s / 2);
}

}  // namespace

TEST(FsDir, ListsInSlotOrderSkippingDeletedEntriesOnEveryFatWidth) {
    for (unsigned bits : {12u, 16u, 32u}) {
        SCOPED_TRACE(bits);
        sim::CardImageSpec s;
        s.fat_bits = bits;
        s.size_bytes = bits == 32 ? 40ull << 20 : bits == 16 ? 16ull << 20 : 1ull << 20;
        s.sectors_per_cluster = 1;  // FAT32: the root directory spans many clusters
        std::vector<std::string> expect;
        for (int i = 0; i < 60; i++) {
            char name[16];
            snprintf(name, sizeof name, "F%02d.HEX", i);
            s.entries.push_back(CardEntry::file(name, bytes_of(name)));
        }
        for (int i = 0; i < 60; i++) {
            char name[16];
            snprintf(name, sizeof name, "F%02d.HEX", i);
            if (i % 3 == 1)
                s.entries.push_back(CardEntry::remove(name));
            else
                expect.push_back(name);
        }
        s.entries.push_back(CardEntry::file("LAST.HEX", bytes_of("x")));
        // The new file takes the first deleted slot.
        expect.insert(expect.begin() + 1, "LAST.HEX");
        Rig rig(image_of(s));
        ASSERT_NE(rig.mount(), 0);
        EXPECT_EQ(rig.list("*.HEX"), expect);
        EXPECT_EQ(rig.list("*.hex"), expect) << "patterns ignore case";
    }
}

TEST(FsDir, LongNamesAreListedByTheirAliasAndNamesAreFormatted) {
    sim::CardImageSpec s;
    s.fat_bits = 16;
    s.size_bytes = 16ull << 20;
    s.label = "MYCARD";
    s.entries = {
        CardEntry::file("LongApplicationName.hex", bytes_of("a")),
        CardEntry::file("app.hex", bytes_of("b")),
        CardEntry::file("README", bytes_of("c")),
        CardEntry::file("A.B", bytes_of("d")),
        CardEntry::file("AB.HE", bytes_of("e")),
        CardEntry::directory("FIRMWARE.HEX"),
        CardEntry::file("FIRMWARE.HEX/INNER.HEX", bytes_of("f")),
        CardEntry::file("ABCDEFGH.HEX", bytes_of("g")),
    };
    Rig rig(image_of(s));
    ASSERT_NE(rig.mount(), 0);
    EXPECT_EQ(rig.list("*.HEX"), (std::vector<std::string>{"LONGAP~1.HEX", "APP.HEX", "ABCDEFGH.HEX"}))
        << "never the directory, the label, or what is inside a directory";
    EXPECT_EQ(rig.list("*.*"), (std::vector<std::string>{"LONGAP~1.HEX", "APP.HEX", "README", "A.B", "AB.HE",
                                                         "ABCDEFGH.HEX"}));
    // Directories and the label with a mask that lets them through.
    auto all = rig.list("*.*", 0x3F);
    EXPECT_NE(std::find(all.begin(), all.end(), "FIRMWARE.HEX"), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), "MYCARD"), all.end());
    EXPECT_EQ(rig.list("*", 0x3F), (std::vector<std::string>{"MYCARD", "README"})) << "a pattern without a dot";

    SearchRec rec;
    ASSERT_EQ(FindFirst("README", 0x27, &rec), 0);
    EXPECT_STREQ(rec.filename, "README");
    EXPECT_EQ(rec.filesize, 1u);
    for (int i = 6; i < 13; i++) EXPECT_EQ(rec.filename[i], 0) << "no dot, NUL to the end";
}

TEST(FsDir, PatternsMatchPerPositionIgnoringCase) {
    sim::CardImageSpec s;
    s.fat_bits = 12;
    s.size_bytes = 1ull << 20;
    for (const char* n : {"ABC.HEX", "ABD.HEX", "AB.HEX", "ABCD.HEY", "XBC.TXT", "ABC"})
        s.entries.push_back(CardEntry::file(n, bytes_of(n)));
    Rig rig(image_of(s));
    ASSERT_NE(rig.mount(), 0);
    using V = std::vector<std::string>;
    struct Case {
        const char* pattern;
        V expect;
    };
    for (const Case& c : {Case{"*.HEX", {"ABC.HEX", "ABD.HEX", "AB.HEX"}},
                          Case{"ab?.hex", {"ABC.HEX", "ABD.HEX", "AB.HEX"}},  // "?" matches the padding too
                          Case{"AB*.HE?", {"ABC.HEX", "ABD.HEX", "AB.HEX", "ABCD.HEY"}},
                          Case{"?BC.*", {"ABC.HEX", "XBC.TXT", "ABC"}},
                          Case{"A*X.HEX", {"ABC.HEX", "ABD.HEX", "AB.HEX"}},
                          Case{"abc", {"ABC"}},
                          Case{"ABC.", {"ABC"}},
                          Case{"*.*", {"ABC.HEX", "ABD.HEX", "AB.HEX", "ABCD.HEY", "XBC.TXT", "ABC"}},
                          Case{"ABCDEFGHI.HEX", {}},
                          Case{"ABC.HEXX", {}},
                          Case{"*.HEX.HEX", {}},
                          Case{"", {}},
                          Case{".HEX", {}}}) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(rig.list(c.pattern), c.expect);
    }
}

TEST(FsDir, AttributeMaskAdmitsOnlyEntriesWithNoBitOutsideIt) {
    sim::CardImageSpec s;
    s.fat_bits = 16;
    s.size_bytes = 16ull << 20;
    s.entries = {CardEntry::file("PLAIN.HEX", bytes_of("1")), CardEntry::file("HIDDEN.HEX", bytes_of("2"), {}, "h"),
                 CardEntry::file("SYSTEM.HEX", bytes_of("3"), {}, "s"),
                 CardEntry::file("RDONLY.HEX", bytes_of("4"), {}, "r"),
                 CardEntry::file("HIDSYS.HEX", bytes_of("5"), {}, "hs")};
    Rig rig(image_of(s));
    ASSERT_NE(rig.mount(), 0);
    using V = std::vector<std::string>;
    EXPECT_EQ(rig.list("*.HEX", 0x27), (V{"PLAIN.HEX", "HIDDEN.HEX", "SYSTEM.HEX", "RDONLY.HEX", "HIDSYS.HEX"}));
    EXPECT_EQ(rig.list("*.HEX", 0x21), (V{"PLAIN.HEX", "RDONLY.HEX"}));
    EXPECT_EQ(rig.list("*.HEX", 0x23), (V{"PLAIN.HEX", "HIDDEN.HEX", "RDONLY.HEX"}));
    SearchRec rec;
    ASSERT_EQ(FindFirst("HIDSYS.HEX", 0x27, &rec), 0);
    EXPECT_EQ(rec.attributes & 0x07, 0x06);
    EXPECT_EQ(FSfopen("HIDSYS.HEX", "r") != nullptr, true) << "hidden and system files open too";
}

TEST(FsDir, TimestampsArriveAsTheToolsWroteThem) {
    struct Case {
        const char* name;
        const char* mtime;
        uint32_t expect;
    };
    const Case cases[] = {
        {"A.HEX", "2017-11-08 13:45:58", fat_timestamp(2017, 11, 8, 13, 45, 58)},
        {"B.HEX", "1980-01-01 00:00:00", fat_timestamp(1980, 1, 1, 0, 0, 0)},
        {"C.HEX", "2099-12-31 23:59:59", fat_timestamp(2099, 12, 31, 23, 59, 58)},
        {"D.HEX", "2024-02-29 07:05:03", fat_timestamp(2024, 2, 29, 7, 5, 2)},
    };
    sim::CardImageSpec s;
    s.fat_bits = 32;
    s.size_bytes = 40ull << 20;
    s.sectors_per_cluster = 1;
    for (const Case& c : cases) s.entries.push_back(CardEntry::file(c.name, bytes_of(c.name), c.mtime));
    Rig rig(image_of(s));
    ASSERT_NE(rig.mount(), 0);
    SearchRec rec;
    ASSERT_EQ(FindFirst("*.HEX", 0x27, &rec), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(rec.filename, c.name);
        EXPECT_EQ(rec.timestamp, c.expect) << std::hex << rec.timestamp;
        if (&c != &cases[3]) EXPECT_EQ(FindNext(&rec), 0);
    }
}

TEST(FsDir, FindNextAtTheEndLeavesTheRecordAsItWas) {
    sim::CardImageSpec s;
    s.fat_bits = 16;
    s.size_bytes = 16ull << 20;
    s.entries = {CardEntry::file("ONE.HEX", bytes_of("1")), CardEntry::file("TWO.TXT", bytes_of("22"))};
    Rig rig(image_of(s));
    ASSERT_NE(rig.mount(), 0);
    SearchRec rec;
    ASSERT_EQ(FindFirst("*.HEX", 0x27, &rec), 0);
    SearchRec before = rec;
    EXPECT_EQ(FindNext(&rec), -1);
    EXPECT_EQ(FindNext(&rec), -1);
    EXPECT_EQ(std::memcmp(&before, &rec, sizeof rec), 0);
    EXPECT_EQ(FindFirst("*.BIN", 0x27, &rec), -1);
}

TEST(FsDir, AFullFixedRootWithoutAnEndMarkerEndsAtItsLastEntry) {
    sim::CardImageSpec s;
    s.fat_bits = 12;
    s.size_bytes = 1ull << 20;
    s.root_entries = 16;
    std::vector<std::string> expect;
    for (int i = 0; i < 16; i++) {
        std::string n = "N" + std::to_string(i) + ".HEX";
        s.entries.push_back(CardEntry::file(n, bytes_of(n)));
        expect.push_back(n);
    }
    Rig rig(image_of(s));
    ASSERT_NE(rig.mount(), 0);
    EXPECT_EQ(rig.list("*.HEX"), expect);
    EXPECT_EQ(FSfopen("N15.HEX", "r") != nullptr, true);
}
