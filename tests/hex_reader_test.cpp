// The Intel HEX record reader, called directly on a file of a card made by the ordinary tools.
#include <gtest/gtest.h>

#include <cstring>

#include "fs_card.h"
#include "hex/hex.h"
#include "support/hexgen.h"

using hexgen::record;
using hexgen::record_len;

namespace {

// What one gethexrec call returns and leaves behind.
struct Step {
    uint32_t code, hexlen, hexaddr, hexaddrhi;
};

// Opens `text` as the card's only file and checks one gethexrec call per step.
void expect_steps(const std::string& text, const std::vector<Step>& steps, const char* what) {
    SCOPED_TRACE(what);
    sim::CardImageSpec spec;
    spec.fat_bits = 12;
    spec.size_bytes = 2ull << 20;
    spec.entries = {sim::CardEntry::file("T.HEX", fstest::bytes_of(text))};
    fstest::Rig rig(fstest::image_of(spec));
    ASSERT_NE(rig.mount(), 0);
    fptr = FSfopen("T.HEX", "r");
    ASSERT_NE(fptr, nullptr);
    hexaddrhi = 0;
    hexlen = 0x1111;
    hexaddr = 0x2222;
    for (size_t i = 0; i < steps.size(); i++) {
        uint32_t code = gethexrec();
        EXPECT_EQ(code, steps[i].code) << "call " << i;
        EXPECT_EQ(hexlen, steps[i].hexlen) << "call " << i;
        EXPECT_EQ(hexaddr, steps[i].hexaddr) << "call " << i;
        EXPECT_EQ(hexaddrhi, steps[i].hexaddrhi) << "call " << i;
    }
}

std::string lower(std::string s) {
    for (auto& c : s) c = char(std::tolower(c));
    return s;
}

}  // namespace

TEST(HexReader, GethexDecodesDigitsAndStopsAtTheFirstOtherCharacter) {
    struct Case {
        const char* text;
        uint32_t start, len, value;
    };
    const Case cases[] = {
        {"1aF0", 0, 4, 0x1AF0}, {"1aF0", 2, 2, 0xF0},      {"09", 0, 2, 0x09},       {"fF", 0, 2, 0xFF},
        {"AbCd", 0, 4, 0xABCD}, {"G0", 0, 2, 0xFFFFFFFF}, {"0G", 0, 2, 0xFFFFFFFF}, {"1 ", 0, 2, 0xFFFFFFFF},
        {":0", 0, 2, 0xFFFFFFFF}, {"/0", 0, 2, 0xFFFFFFFF}, {"@0", 0, 2, 0xFFFFFFFF}, {"`0", 0, 2, 0xFFFFFFFF},
        {"g0", 0, 2, 0xFFFFFFFF}, {"12345678", 0, 8, 0x12345678},
    };
    for (auto& c : cases) {
        std::memset(readbuf, 0, sizeof readbuf);
        std::memcpy(readbuf, c.text, std::strlen(c.text));
        EXPECT_EQ(gethex(c.start, c.len), c.value) << c.text << " at " << c.start;
    }
}

TEST(HexReader, DataAndEndRecords) {
    std::string body = record(4, 0, {0x1D, 0x00}) + record(0, 0x8010, {1, 2, 3}) + record(1, 0, {});
    expect_steps(body,
                 {{0, 3, 0x1D008010, 0x1D00}, {0, 0, 0x1D000000, 0x1D00}, {1, 0, 0x1D000000, 0x1D00}},
                 "data, end, then the file ends");
    // Type 01 with data reads like a data record; lower-case digits and a wrong checksum too.
    std::string bad_sum = record(0, 0x0100, {0xAB, 0xCD}, "\n");
    bad_sum[bad_sum.size() - 2] ^= 1;
    expect_steps(record(1, 0x0040, {9, 9}) + lower(record(0, 0xBEEF, {0xAB})) + bad_sum,
                 {{0, 2, 0x40, 0}, {0, 1, 0xBEEF, 0}, {0, 2, 0x100, 0}}, "type 01 with data, lower case, bad sum");
    EXPECT_EQ(gethex(8, 2), 0xABu);
    EXPECT_EQ(gethex(10, 2), 0xCDu);
}

TEST(HexReader, LengthLimitIs128) {
    hexgen::Bytes b128(128, 0x5A), b129(129, 0x5A);
    expect_steps(record(0, 0x1000, b128) + record_len(0x81, 0, 0x2000, b129) + record(0, 0x3000, {7}),
                 {{0, 128, 0x1000, 0}, {2, 128, 0x1000, 0}, {0, 1, 0x3000, 0}},
                 "128 read, 129 refused without reading its data, then the next record");
    EXPECT_EQ(gethex(8 + 2 * 127, 2), 0x5Au);  // the last byte of the 128
    expect_steps(":ZZ100000AA\n" + record(0, 0x10, {1}), {{2, 0x1111, 0x2222, 0}, {0, 1, 0x10, 0}},
                 "a length that is not hex");
}

TEST(HexReader, SkipsEverythingBetweenRecords) {
    std::string text = "\r\n\n  junk ; text\r\n" + record(0, 0x0001, {1}, "\r\n") + "\n\n" +
                       record(0, 0x0002, {2}, "\n") + "trailing words" + record(0, 0x0003, {3}, "") +
                       record(0, 0x0004, {4}, "");
    expect_steps(text, {{0, 1, 1, 0}, {0, 1, 2, 0}, {0, 1, 3, 0}, {0, 1, 4, 0}, {1, 1, 4, 0}},
                 "line ends, blank lines, text, and records run together");
}

TEST(HexReader, AFileEndingInsideARecordOrWithoutAColon) {
    std::string whole = record(0, 0x0100, {1, 2, 3, 4}, "");
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"before the checksum", whole.substr(0, whole.size() - 2)},
        {"inside the header", whole.substr(0, 5)},
        {"right after the colon", ":"},
        {"no colon at all", "this is not a hex file\r\n"},
        {"an empty file", ""},
    };
    for (auto& c : cases) expect_steps(c.text, {{1, 0x1111, 0x2222, 0}}, c.what);
}

TEST(HexReader, ExtendedLinearAddresses) {
    std::string two = record(4, 0, {0x1F, 0xC0}) + record(4, 0, {0x1D, 0x00}) + record(0, 0x8000, {1});
    expect_steps(two, {{0, 1, 0x1D008000, 0x1D00}}, "two in a row: the second wins, both in one call");
    // The reader never clears hexaddrhi; an address record just before the end of the file
    // updates it even though the call fails.
    expect_steps(record(4, 0, {0x1F, 0xC0}) + record(0, 0x0BF0, {0x48, 0x42}) + record(4, 0, {0x1D, 0x03}),
                 {{0, 2, 0x1FC00BF0, 0x1FC0}, {1, 2, 0x1FC00BF0, 0x1D03}}, "an address record at the end");
    // A non-hex address field makes the address all ones.
    expect_steps(":01ZZZZ0001FF\n", {{0, 1, 0xFFFFFFFF, 0}}, "a non-hex address");
}

TEST(HexReader, OtherRecordTypes) {
    for (uint8_t type : {2, 3, 5, 6, 0x10}) {
        std::string text = record(0, 0x0010, {1}) + record(type, 0, {0x12, 0x34, 0x56, 0x78}) + record(0, 0x0020, {2});
        expect_steps(text, {{0, 1, 0x10, 0}, {3, 4, 0x10, 0}, {0, 1, 0x20, 0}}, "unsupported type");
    }
    expect_steps(":010000ZZ01FF\n", {{3, 1, 0x2222, 0}}, "a type that is not hex");
}
