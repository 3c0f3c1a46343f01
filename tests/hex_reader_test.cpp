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

constexpr uint32_t kData = hexrec_data, kFail = hexrec_readfail, kLen = hexrec_badlen, kType = hexrec_badtype,
                   kDigit = hexrec_baddigit, kSum = hexrec_badsum, kEla = hexrec_badela, kEnd = hexrec_end;

TEST(HexReader, DataAndEndRecords) {
    std::string body = record(4, 0, {0x1D, 0x00}) + record(0, 0x8010, {1, 2, 3}) + record(1, 0, {});
    expect_steps(body,
                 {{kData, 3, 0x1D008010, 0x1D00}, {kEnd, 0, 0x1D000000, 0x1D00}, {kFail, 0, 0x1D000000, 0x1D00}},
                 "data, end, then the file ends");
    // An end record with data is an end record; lower-case digits read like upper-case ones.
    expect_steps(record(1, 0x0040, {9, 9}) + lower(record(0, 0xBEEF, {0xAB, 0xCD})),
                 {{kEnd, 2, 0x40, 0}, {kData, 2, 0xBEEF, 0}}, "type 01 with data, lower case");
    EXPECT_EQ(gethex(8, 2), 0xABu);
    EXPECT_EQ(gethex(10, 2), 0xCDu);
}

TEST(HexReader, ARecordIsTakenOnlyWhenItIsRight) {
    std::string good = record(0, 0x0100, {0xAB, 0xCD}, "\n");
    auto with = [&](size_t at, char c) {
        std::string t = good;
        t[at] = c;
        return t;
    };
    const std::string next = record(0, 0x0200, {7});
    struct Case {
        const char* what;
        std::string text;
        uint32_t code;
    };
    const Case cases[] = {
        {"checksum one off", with(good.size() - 2, good[good.size() - 2] == '0' ? '1' : '0'), kSum},
        {"a data bit flipped", with(10, 'A'), kSum},
        {"a non-hex character in the data", with(10, 'G'), kDigit},
        {"a non-hex character in the checksum", with(good.size() - 3, 'x'), kDigit},
        {"a non-hex character in the address", with(4, ' '), kDigit},
        {"a non-hex character in the length", with(2, 'Z'), kDigit},
        {"a non-hex character in the type", with(8, ':'), kDigit},
        {"the line end inside the record", good.substr(0, good.size() - 3) + "\n" + good.substr(good.size() - 3), kDigit},
    };
    for (auto& c : cases) {
        // The failure, then the reader goes on with the next colon.
        expect_steps(c.text + next, {{c.code, 0x1111, 0x2222, 0}, {kData, 1, 0x200, 0}}, c.what);
    }
}

TEST(HexReader, LengthLimitIs128) {
    hexgen::Bytes b128(128, 0x5A), b129(129, 0x5A);
    expect_steps(record(0, 0x1000, b128) + record_len(0x81, 0, 0x2000, b129) + record(0, 0x3000, {7}),
                 {{kData, 128, 0x1000, 0}, {kLen, 128, 0x1000, 0}, {kData, 1, 0x3000, 0}},
                 "128 read, 129 refused without reading its data, then the next record");
    EXPECT_EQ(gethex(8 + 2 * 127, 2), 0x5Au);  // the last byte of the 128
}

TEST(HexReader, SkipsEverythingBetweenRecords) {
    std::string text = "\r\n\n  junk ; text\r\n" + record(0, 0x0001, {1}, "\r\n") + "\n\n" +
                       record(0, 0x0002, {2}, "\n") + "trailing words" + record(0, 0x0003, {3}, "") +
                       record(0, 0x0004, {4}, "");
    expect_steps(text, {{kData, 1, 1, 0}, {kData, 1, 2, 0}, {kData, 1, 3, 0}, {kData, 1, 4, 0}, {kFail, 1, 4, 0}},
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
    for (auto& c : cases) expect_steps(c.text, {{kFail, 0x1111, 0x2222, 0}}, c.what);
}

TEST(HexReader, ExtendedLinearAddresses) {
    std::string two = record(4, 0, {0x1F, 0xC0}) + record(4, 0, {0x1D, 0x00}) + record(0, 0x8000, {1});
    expect_steps(two, {{kData, 1, 0x1D008000, 0x1D00}}, "two in a row: the second wins, both in one call");
    // The reader never clears hexaddrhi; an address record just before the end of the file
    // updates it even though the call fails.
    expect_steps(record(4, 0, {0x1F, 0xC0}) + record(0, 0x0BF0, {0x48, 0x42}) + record(4, 0, {0x1D, 0x03}),
                 {{kData, 2, 0x1FC00BF0, 0x1FC0}, {kFail, 2, 0x1FC00BF0, 0x1D03}}, "an address record at the end");
    // Only two data bytes make an upper address; the stale buffer never does.
    for (const hexgen::Bytes& d : {hexgen::Bytes{}, hexgen::Bytes{0x1D}, hexgen::Bytes{0x1D, 0x00, 0x00}}) {
        expect_steps(record(4, 0, {0x1F, 0xC0}) + record(4, 0, d) + record(0, 0x10, {1}),
                     {{kEla, 0x1111, 0x2222, 0x1FC0}, {kData, 1, 0x1FC00010, 0x1FC0}}, "an address record of another length");
    }
}

TEST(HexReader, OtherRecordTypes) {
    // Start addresses and empty data records carry nothing to program: passed over.
    for (uint8_t type : {3, 5}) {
        std::string text = record(0, 0x0010, {1}) + record(type, 0, {0x12, 0x34, 0x56, 0x78}) + record(0, 0x0020, {2});
        expect_steps(text, {{kData, 1, 0x10, 0}, {kData, 1, 0x20, 0}}, "start address");
    }
    expect_steps(record(0, 0x0010, {}) + record(0, 0x0020, {2}), {{kData, 1, 0x20, 0}}, "a data record without data");
    for (uint8_t type : {2, 6, 0x10}) {
        std::string text = record(0, 0x0010, {1}) + record(type, 0, {0x12, 0x34, 0x56, 0x78}) + record(0, 0x0020, {2});
        expect_steps(text, {{kData, 1, 0x10, 0}, {kType, 4, 0x10, 0}, {kData, 1, 0x20, 0}}, "unsupported type");
    }
}
