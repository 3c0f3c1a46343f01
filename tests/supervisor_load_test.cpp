// LOAD and PROGRAM: the App ID check and its messages, the confirmation, the erase-and-program
// run with its progress, the seal and the verification that follows.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>

#include "pic32/nvm.h"
#include "support/hexgen.h"
#include "support/process.h"
#include "support/scenario.h"
#include "support/tempdir.h"

using namespace scenario;
using hexgen::Bytes;
using sim::Button;
using sim::CardEntry;
using sim::Nvm;

namespace {

class Load : public ::testing::TestWithParam<BackendKind> {};

// Title screen, a card with the file as A.HEX (and `more` entries), the list, then LOAD.
void load(Scenario& s, const std::string& file, std::vector<CardEntry> more = {}) {
    s.enter_loader();
    more.insert(more.begin(), CardEntry::file("A.HEX", bytes_of(file)));
    s.insert_and_list(more);
    s.press(Button::B4);
    bool done = s.run_until([&] { return s.shows("PROGRAM          EXIT") || s.shows("Something went bad!"); },
                            from_ms(1000));
    ASSERT_TRUE(done) << s.screen();
    s.run_for(from_ms(20));
}

// Confirms, and runs until the programming run ends (the application starts, a warning or an
// error is shown). Collects every progress address seen after "Program ".
// The progress addresses shown while programming. A sample can fall while an address is
// being drawn over the last one, glyph by glyph; an address counts once two samples in a row
// show it.
std::set<std::string> program(Scenario& s) {
    std::set<std::string> progress;
    std::string last;
    s.press(Button::B1);
    s.run_until(
        [&] {
            std::string now;
            for (auto& r : s.runs())
                if (r.y == 54 && r.text.rfind("Program ", 0) == 0 && r.text.size() == 16) now = r.text.substr(8);
            if (!now.empty() && now == last) progress.insert(now);
            last = now;
            return s.dev().app_started() || s.shows("Something went bad!") || s.shows("WARNING!");
        },
        from_ms(15000), from_us(500));
    s.run_for(from_ms(20));
    return progress;
}

// The programming run's end, sampled coarsely: the application started, or a message with
// "Something went bad!" after it, or the bad-checksum warning.
void run_to_end(Scenario& s) {
    s.press(Button::B1);
    s.run_until([&] { return s.dev().app_started() || s.shows("Something went bad!") || s.shows("WARNING!"); },
                from_ms(15000), from_ms(5));
    s.run_for(from_ms(20));
}

std::vector<uint32_t> row_ops(const Scenario& s) {
    std::vector<uint32_t> v;
    for (auto& op : const_cast<Scenario&>(s).dev().nvm().log())
        if (op.kind == Nvm::Kind::Row) v.push_back(op.addr);
    return v;
}

// A file: configuration records, then `body`, as records of the test's choosing.
std::string with_config(const std::string& body, uint16_t id = 0x4842) {
    hexgen::Writer w;
    hexgen::config_records(w, id);
    return w.text() + body;
}

std::string ela(uint16_t hi) { return hexgen::record(4, 0, {uint8_t(hi >> 8), uint8_t(hi)}); }
std::string data(uint16_t addr, const Bytes& b) { return hexgen::record(0, addr, b); }
std::string eof() { return hexgen::record(1, 0, {}); }

Bytes counting(size_t n, uint8_t from = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(from + i);
    return b;
}

// The entry 0x9D009000: a branch to itself (b . ; nop), so that an image can start.
const Bytes kEntryLoop = {0xFF, 0xFF, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00};
std::string entry() { return ela(0x1D00) + data(0x9000, kEntryLoop); }

// `head` from 0x1D008000, erased up to the entry, and the entry.
Bytes with_entry(Bytes head) {
    head.resize(0x1000, 0xFF);
    head.insert(head.end(), kEntryLoop.begin(), kEntryLoop.end());
    return head;
}

}  // namespace

TEST_P(Load, GoodIdAsksForConfirmation) {
    Scenario s(GetParam());
    load(s, hexgen::app_file(counting(64)));
    expect_placed(s, {{"Checking A.HEX", 0, 0, kWhite},
                      {"App code ID OK", 0, 18, kWhite},
                      {"Last chance to", 0, 36, kYellow},
                      {"change your mind!", 0, 45, kYellow},
                      {"PROGRAM          EXIT", 0, 120, kYellow}});
    // Any button but PROGRAM leaves: the title screen, the card mounted afresh, the list, and
    // the region untouched.
    s.press(Button::B3);
    EXPECT_TRUE(s.run_until_text("Tavik's Quillmate", from_ms(600))) << s.screen();
    EXPECT_TRUE(s.run_until_text(".HEX file", from_ms(3000))) << s.screen();
    EXPECT_TRUE(s.dev().nvm().log().empty());
}

TEST_P(Load, ADifferentIdWarnsAndStillLetsYouProgram) {
    Scenario s(GetParam());
    load(s, hexgen::app_file(with_entry(counting(16)), 0x1234));
    expect_placed(s, {{"WARNING", 0, 18, kRed},
                      {"App code ID mismatch:", 0, 27, kWhite},
                      {"Expecting 4842,", 0, 36, kWhite},
                      {"ID in file = 1234", 0, 45, kWhite},
                      {"May be wrong code", 0, 63, kWhite},
                      {"for this hardware", 0, 72, kWhite},
                      {"Last chance to", 0, 90, kYellow},
                      {"change your mind!", 0, 99, kYellow},
                      {"PROGRAM          EXIT", 0, 120, kYellow}});
    program(s);
    EXPECT_TRUE(s.dev().app_started()) << s.screen();
    EXPECT_EQ(s.flash_byte(0x1D008005), 5);
}

TEST_P(Load, FailuresOfTheCheck) {
    struct Case {
        const char* what;
        std::string file;
        std::vector<Placed> shown;
    };
    std::string no_config = ela(0x1D00) + data(0x8000, counting(16)) + eof();
    std::string id_rec = data(0x0BF0, {0x48, 0x42, 0xFF, 0xFF});
    std::string long_rec = hexgen::record_len(0x81, 0, 0x0BE0, counting(129));
    const std::vector<Case> cases = {
        {"no configuration records", no_config,
         {{"Format bad:", 0, 18, kWhite}, {"No User ID", 0, 27, kWhite}, {"Something went bad!", 0, 36, kWhite}}},
        {"a record of 129 bytes", ela(0x1FC0) + long_rec + id_rec + eof(),
         {{"Read Err", 0, 18, kRed}, {"Something went bad!", 0, 36, kWhite}}},
        {"a type 02 record", ela(0x1FC0) + hexgen::record(2, 0, {0x10, 0x00}) + id_rec + eof(),
         {{"Read Err", 0, 18, kRed}}},
        {"a file ending inside a record", ela(0x1FC0) + id_rec.substr(0, 12), {{"Read Err", 0, 18, kRed}}},
        {"a file without the ID record", ela(0x1FC0) + data(0x0BF4, {1, 2, 3, 4}) + eof(),
         {{"Read Err", 0, 18, kRed}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scenario s(GetParam());
        load(s, c.file);
        expect_placed(s, c.shown);
        expect_placed(s, {{"EXIT", 0, 120, kYellow}});
        // Any button: back to the title screen (and on to a fresh mount).
        s.press(Button::B5);
        EXPECT_TRUE(s.run_until_text("Tavik's Quillmate", from_ms(600))) << s.screen();
    }
}

TEST_P(Load, ProblemOpening) {
    // A directory named like the file comes first in the root: the list shows the file (it
    // leaves directories out), the open takes the first entry of that name and refuses it.
    Scenario s(GetParam());
    s.enter_loader();
    auto img = card_image({CardEntry::directory("B.HEX"), CardEntry::file("A.HEX", bytes_of(hexgen::app_file({1})))});
    uint8_t* dir = dir_entry(img, "B       HEX");
    ASSERT_NE(dir, nullptr);
    dir[0] = 'A';
    s.insert_card(img);
    ASSERT_TRUE(s.run_until_text(".HEX file", from_ms(3000))) << s.screen();
    s.run_for(from_ms(50));
    s.press(Button::B4);
    ASSERT_TRUE(s.run_until_text("Something went bad!", from_ms(500)));
    expect_placed(s, {{"Problem opening", 0, 18, kWhite}, {"Something went bad!", 0, 27, kWhite}});
}

TEST_P(Load, ProgramsRecordsRowByRowWithProgressSealsAndStarts) {
    Scenario s(GetParam());
    // Each record in its own part of the region, so that none shares a row with another.
    std::string body = ela(0x1D00) +
                       data(0x8070, counting(16, 0x10)) +    // one row step, offsets 0x70..0x7F
                       data(0x9078, counting(16, 0x20)) +    // 8 bytes at the end of a row, 8 at the next
                       data(0xA001, counting(128, 0x30)) +   // 127 bytes, then 1 at offset 0 of the next row
                       data(0xB100, counting(16, 0x40)) +    // progress 1D00B100
                       data(0xC110, counting(16, 0x50)) +    // no progress
                       data(0xD0F8, counting(16, 0x60)) +    // progress 1D00D100, for its second chunk
                       data(0xE000, {0x12, 0x34}) +          // progress
                       entry() +                              // the entry: progress 1D009000
                       eof() + data(0xF000, {0xAA});         // after the end record: ignored
    load(s, with_config(body));
    auto progress = program(s);
    EXPECT_TRUE(s.dev().app_started()) << s.screen();
    EXPECT_TRUE(s.dev().nvm().misuses().empty());
    EXPECT_EQ(s.dev().nvm().outside_app_region(), 0u);
    EXPECT_EQ(s.dev().nvm().count(Nvm::Kind::PageErase), 224u);
    EXPECT_EQ(s.dev().nvm().count(Nvm::Kind::Word), 1u);
    std::vector<uint32_t> want_rows = {0x1D008000, 0x1D009000, 0x1D009080, 0x1D00A000, 0x1D00A080, 0x1D00B100,
                                       0x1D00C100, 0x1D00D080, 0x1D00D100, 0x1D00E000, 0x1D009000};
    EXPECT_EQ(row_ops(s), want_rows);
    EXPECT_EQ(progress, (std::set<std::string>{"1D00B100", "1D00D100", "1D00E000", "1D009000"}));

    // The region holds exactly the records, the rest erased.
    std::vector<uint8_t> img(0x38000 - 4, 0xFF);
    auto put = [&](uint32_t a, const Bytes& b) { std::copy(b.begin(), b.end(), img.begin() + (a - 0x1D008000)); };
    put(0x1D008070, counting(16, 0x10));
    put(0x1D009078, counting(16, 0x20));
    put(0x1D00A001, counting(128, 0x30));
    put(0x1D00B100, counting(16, 0x40));
    put(0x1D00C110, counting(16, 0x50));
    put(0x1D00D0F8, counting(16, 0x60));
    put(0x1D00E000, {0x12, 0x34});
    put(0x1D009000, kEntryLoop);
    for (uint32_t a = 0x1D008000; a < 0x1D03FFFC; a++)
        ASSERT_EQ(s.flash_byte(a), img[a - 0x1D008000]) << std::hex << a;
    EXPECT_EQ(s.flash_word(0x1D03FFFC), hexgen::region_sum(img));
    if (s.native()) EXPECT_TRUE(s.shows("Starting"));  // on mips the records run as code
    // What was programmed stays: after a reset, without a card, the new application starts
    // after the prompt.
    s.remove_card();
    s.dev().reset(sim::ResetCause::Software);
    ASSERT_TRUE(s.run_until([&] { return s.dev().app_starts() == 2; }, from_ms(1500))) << s.screen();
    EXPECT_EQ(s.dev().nvm().count(Nvm::Kind::PageErase), 224u);
}

TEST_P(Load, TheRunsScreen) {
    Scenario s(GetParam());
    std::vector<uint8_t> image = with_entry(counting(0x300));
    load(s, hexgen::app_file(image));
    s.press(Button::B1);
    uint32_t sum = hexgen::region_sum(image);
    char done[32];
    std::snprintf(done, sizeof done, "Done. Sum=%08X", sum);
    ASSERT_TRUE(s.run_until_text("Erasing", from_ms(200)));
    s.run_for(from_ms(100));
    EXPECT_TRUE(s.find("Erasing 1D0")) << s.screen();
    ASSERT_TRUE(s.run_until_text(done, from_ms(10000), from_us(500))) << s.screen();
    expect_placed(s, {{"File: A.HEX", 0, 0, kWhite},
                      {"Start= 1D008000", 0, 18, kWhite},
                      {"End=   1D040000", 0, 27, kWhite},
                      {"Erasing  Done", 0, 45, kWhite},
                      {"Program 1D008200", 0, 54, kWhite},
                      {done, 0, 72, kWhite}});
}

TEST_P(Load, RecordsOutsideTheRegionAreNeverProgrammed) {
    Scenario s(GetParam());
    std::vector<uint8_t> boot = s.dev().bus().boot;
    std::string body = ela(0x1D00) + data(0x0000, counting(16)) + data(0x7FF0, counting(16)) +  // bootloader
                       ela(0x1D04) + data(0x0000, counting(16)) +                             // above
                       ela(0x1D05) + data(0x1000, counting(16)) +                             //
                       ela(0x1FC0) + data(0x0BF4, {0, 0, 0, 0}) + data(0x0000, counting(16)) +  // boot flash
                       ela(0x1D00) + data(0x8000, {0x5A}) + entry() + eof();
    load(s, with_config(body));
    program(s);
    EXPECT_TRUE(s.dev().app_started()) << s.screen();
    EXPECT_EQ(row_ops(s), (std::vector<uint32_t>{0x1D008000, 0x1D009000}));
    EXPECT_TRUE(s.dev().nvm().misuses().empty());
    EXPECT_EQ(s.dev().nvm().outside_app_region(), 0u);
    EXPECT_EQ(s.dev().bus().boot, boot);
    EXPECT_EQ(s.flash_byte(0x1D000000), 0xFF);
    EXPECT_EQ(s.flash_byte(0x1D008000), 0x5A);
}

TEST_P(Load, OnlyTheEndRecordEndsTheRun) {
    // A data record without data, inside the region or not, is passed over; the end record
    // ends the run and its own data is not programmed.
    for (uint32_t where : {0x1D009000u, 0x1D050000u}) {
        SCOPED_TRACE(where);
        Scenario s(GetParam());
        std::string body = ela(0x1D00) + data(0x8000, {1, 2}) + ela(uint16_t(where >> 16)) +
                           hexgen::record(0, uint16_t(where), {}) + entry() + data(0x8100, {3, 4}) +
                           hexgen::record(1, 0x8200, {5, 6}) + data(0x8300, {7});
        load(s, with_config(body));
        run_to_end(s);
        EXPECT_TRUE(s.dev().app_started()) << s.screen();
        EXPECT_EQ(s.flash_byte(0x1D008000), 1);
        EXPECT_EQ(s.flash_byte(0x1D008100), 3);
        EXPECT_EQ(s.flash_byte(0x1D008200), 0xFF);
        EXPECT_EQ(s.flash_byte(0x1D008300), 0xFF);
    }
}

TEST_P(Load, AFileWithoutAnEndRecordLeavesTheChecksumWordErased) {
    Scenario s(GetParam());
    s.load_app(counting(0x100));  // a sealed application before
    load(s, with_config(ela(0x1D00) + data(0x8000, {7, 8, 9})));
    program(s);
    expect_placed(s, {{"File/read error", 0, 63, kRed}, {"Something went bad!", 0, 72, kWhite},
                      {"EXIT", 0, 120, kYellow}});
    EXPECT_FALSE(s.dev().app_started());
    EXPECT_EQ(s.flash_word(0x1D03FFFC), 0xFFFFFFFFu);
    EXPECT_EQ(s.flash_byte(0x1D008000), 7);
    EXPECT_EQ(s.flash_byte(0x1D008003), 0xFF);  // erased, not the old application
    // Card out: the title; then the checksum check: the warning.
    s.remove_card();
    ASSERT_TRUE(s.run_until_text("INSERT CARD", from_ms(600))) << s.screen();
    s.tap(Button::B3);
    EXPECT_TRUE(s.shows("WARNING!")) << s.screen();
}

// Files as srec_cat writes them (CR LF, 16- or 32-byte records, an extended linear address
// record where the data crosses into the next 64 KB), the configuration part first.
std::string srec_cat(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes,
                     uint32_t offset, int line_length) {
    std::string bin = dir + "/" + name + ".bin", hex = dir + "/" + name + ".hex";
    FILE* f = std::fopen(bin.c_str(), "wb");
    EXPECT_TRUE(f);
    if (!f) return {};
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    char at[16];
    std::snprintf(at, sizeof at, "0x%08X", offset);
    ProcessRun r = run_process({"srec_cat", bin, "-binary", "-offset", at, "-o", hex, "-intel",
                                "-line-length=" + std::to_string(line_length), "-crlf"});
    EXPECT_EQ(r.status, 0) << r.out;
    std::string text;
    f = std::fopen(hex.c_str(), "rb");
    EXPECT_TRUE(f);
    if (!f) return {};
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
}

TEST_P(Load, SrecCatFiles) {
    TempDir t;
    std::string dir = t.path.string();
    std::vector<uint8_t> image(0x1100);
    for (size_t i = 0; i < image.size(); i++) image[i] = uint8_t(i * 13 + (i >> 8));
    const uint32_t at = 0x1D00F800;  // crosses 0x1D010000
    const std::vector<uint8_t> cfg = {0x48, 0x42, 0xFF, 0xFF, 0xD9, 0x79, 0xF9, 0xFF,
                                      0xD9, 0x0F, 0xEB, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
    for (int line_length : {44, 76}) {  // 16 and 32 data bytes per record
        SCOPED_TRACE(line_length);
        std::string cfgpart = srec_cat(dir, "cfg", cfg, 0x1FC00BF0, line_length);
        std::string apppart = srec_cat(dir, "app", image, at, line_length);
        std::string entrypart = srec_cat(dir, "entry", kEntryLoop, 0x1D009000, line_length);
        entrypart.erase(entrypart.find(":00000001FF"));
        ASSERT_NE(cfgpart.find(":020000041FC01B\r\n"), std::string::npos) << cfgpart;
        ASSERT_NE(apppart.find(":020000041D01"), std::string::npos) << apppart.substr(0, 200);
        cfgpart.erase(cfgpart.find(":00000001FF"));  // one end record, at the end
        Scenario s(GetParam());
        load(s, cfgpart + entrypart + apppart);
        EXPECT_TRUE(s.shows("App code ID OK")) << s.screen();
        program(s);
        EXPECT_TRUE(s.dev().app_started()) << s.screen();
        for (size_t i = 0; i < image.size(); i++) ASSERT_EQ(s.flash_byte(at + uint32_t(i)), image[i]) << i;
        std::vector<uint8_t> region(at - 0x1D008000, 0xFF);
        std::copy(kEntryLoop.begin(), kEntryLoop.end(), region.begin() + 0x1000);
        region.insert(region.end(), image.begin(), image.end());
        EXPECT_EQ(s.flash_word(0x1D03FFFC), hexgen::region_sum(region));
    }
}

// A record that is not right, or an image that cannot run: a message of its own, red, then
// "Something went bad!"; nothing sealed, the application that was there before erased and
// never started.
TEST_P(Load, WhatIsNotRightIsNeverSealed) {
    auto bad_sum = [](std::string rec) {
        rec[rec.size() - 3] = rec[rec.size() - 3] == '0' ? '1' : '0';
        return rec;
    };
    std::string digit = data(0x9100, {1, 2, 3, 4});
    digit[11] = 'g';
    struct Case {
        const char* what;
        std::string file;
        const char* message;  // red, below the run's progress (or below the file name in the check)
        bool in_check;        // refused by the load check, before anything is erased
    };
    const std::string good = entry() + data(0x8000, counting(32));
    const std::vector<Case> cases = {
        {"a wrong record checksum", with_config(good + bad_sum(data(0x9100, {1, 2})) + eof()), "File/read error", false},
        {"a non-hex character in a data field", with_config(good + digit + eof()), "File/read error", false},
        {"an address record of 1 byte", with_config(good + hexgen::record(4, 0, {0x1D}) + data(0x9100, {1}) + eof()),
         "File/read error", false},
        {"an address record of 3 bytes", with_config(good + hexgen::record(4, 0, {0x1D, 0, 0}) + eof()), "File/read error",
         false},
        {"a record type the reader does not know", with_config(good + hexgen::record(2, 0, {0x10, 0}) + eof()),
         "File/read error", false},
        {"a record over the checksum word", with_config(good + ela(0x1D03) + data(0xFFF0, Bytes(16, 0)) + eof()),
         "Record over sum word", false},
        {"a record running past the region", with_config(good + ela(0x1D03) + data(0xFFF8, Bytes(16, 0)) + eof()),
         "Record over sum word", false},
        {"an image linked at processor addresses", with_config(ela(0x9D00) + data(0x9000, kEntryLoop) + eof()),
         "No code in app area", false},
        {"an end record and nothing else", with_config(eof()), "No code in app area", false},
        {"nothing at the entry", with_config(ela(0x1D00) + data(0x8000, counting(32)) + eof()), "No code at 9D009000",
         false},
        {"a wrong checksum before the ID record", bad_sum(ela(0x1FC0)) + data(0x0BF0, {0x48, 0x42}) + good + eof(),
         "Read Err", true},
        {"an empty address record before the ID record",
         hexgen::record(4, 0, {}) + with_config(good + eof()), "Read Err", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scenario s(GetParam());
        s.load_app(counting(0x100));  // a sealed application before
        load(s, c.file);
        if (!c.in_check) {
            ASSERT_TRUE(s.shows("App code ID OK")) << s.screen();
            run_to_end(s);
        }
        if (c.in_check) {
            expect_placed(s, {{c.message, 0, 18, kRed}, {"Something went bad!", 0, 36, kWhite}});
        } else {
            expect_placed(s, {{c.message, 0, 63, kRed}, {"Something went bad!", 0, 72, kWhite}});
        }
        EXPECT_FALSE(s.shows("Done. Sum=")) << s.screen();
        EXPECT_FALSE(s.dev().app_started());
        if (c.in_check) {
            EXPECT_TRUE(s.dev().nvm().log().empty());
        } else {
            EXPECT_EQ(s.flash_word(0x1D03FFFC), 0xFFFFFFFFu);
            EXPECT_EQ(s.flash_byte(0x1D008100), 0xFF);  // the old application is gone
        }
        EXPECT_EQ(s.dev().nvm().outside_app_region(), 0u);
    }
}

// llvm-objcopy writes the records in address order and ends with a start-address record (05);
// in configuration-first order the file loads and starts.
TEST_P(Load, AnObjcopyFileWithItsStartAddressLoadsAndStarts) {
    std::ifstream in(std::string(PLOVER_BUILD_DIR) + "/firmware/demo_raw.hex");
    ASSERT_TRUE(in) << "the build makes demo_raw.hex beside demo.elf";
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
    ASSERT_GE(lines.size(), 3u);
    ASSERT_EQ(lines[lines.size() - 2].substr(7, 2), "05") << "no start-address record before the end";
    // The configuration segment (from its address record up to the next one) goes first.
    std::string config, rest;
    bool in_config = false;
    for (size_t i = 0; i + 2 < lines.size(); i++) {
        if (lines[i].substr(7, 2) == "04") in_config = lines[i].substr(9, 4) == "1FC0";
        (in_config ? config : rest) += lines[i];
    }
    ASSERT_FALSE(config.empty());
    Scenario s(GetParam());
    load(s, config + rest + lines[lines.size() - 2] + lines.back());
    ASSERT_TRUE(s.shows("App code ID OK")) << s.screen();
    run_to_end(s);
    EXPECT_TRUE(s.dev().app_started()) << s.screen();
    EXPECT_EQ(s.flash_word(0x1D03FFFC), hexgen::region_sum([&] {
                  Bytes region(0x38000 - 4);
                  for (uint32_t a = 0; a < region.size(); a++) region[a] = s.flash_byte(0x1D008000 + a);
                  return region;
              }()));
    if (!s.native()) EXPECT_TRUE(s.run_until_text("Demo application", from_ms(2000))) << s.screen();
}

// A flash operation that fails (an error bit, or bits left unprogrammed without one) at the
// first, a middle and the last operation of the run: a message of its own, nothing sealed.
// The controller is left without error bits, so that the next run programs normally.
TEST_P(Load, AFailedFlashOperationIsNeverSealed) {
    const Bytes image = with_entry(counting(0x300));
    // 224 page erases, one row per 16-byte record (48, and the entry's), then the seal.
    const uint64_t rows = 49, seal = 224 + rows;
    struct Case {
        Nvm::FaultKind kind;
        uint64_t op;
        Nvm::Kind op_kind;
        const char* message;
        int y;
    };
    using F = Nvm::FaultKind;
    const Case cases[] = {
        {F::WriteError, 0, Nvm::Kind::PageErase, "Flash erase error", 54},
        {F::LowVoltage, 0, Nvm::Kind::PageErase, "Flash erase error", 54},
        {F::Unprogrammed, 0, Nvm::Kind::PageErase, "Flash erase error", 54},
        {F::WriteError, 224 + 20, Nvm::Kind::Row, "Flash write error", 63},
        {F::LowVoltage, 224 + 20, Nvm::Kind::Row, "Flash write error", 63},
        {F::Unprogrammed, 224 + 20, Nvm::Kind::Row, "Flash verify error", 63},
        {F::WriteError, seal, Nvm::Kind::Word, "Flash write error", 81},
        {F::LowVoltage, seal, Nvm::Kind::Word, "Flash write error", 81},
        {F::Unprogrammed, seal, Nvm::Kind::Word, "Flash verify error", 81},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(Nvm::fault_name(c.kind)) + " at operation " + std::to_string(c.op));
        Scenario s(GetParam());
        s.load_app(counting(0x400));  // a sealed application before: the first page holds data
        load(s, hexgen::app_file(image));
        s.dev().nvm().fail_at(c.op, {c.kind, 0xFFFFFFFF});
        run_to_end(s);
        ASSERT_EQ(s.dev().nvm().faults_fired(), 1u);
        const auto& log = s.dev().nvm().log();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().kind, c.op_kind) << "the run went on after the failed operation";
        EXPECT_EQ(log.back().fault, c.kind);
        expect_placed(s, {{c.message, 0, c.y, kRed}, {"Something went bad!", 0, c.y + 9, kWhite}});
        EXPECT_FALSE(s.dev().app_started());
        if (c.op == 0) {
            // Nothing was erased: the application before is there whole, with its seal.
            for (uint32_t a = 0x1D008000; a < 0x1D008400; a++) ASSERT_EQ(s.flash_byte(a), uint8_t(a)) << std::hex << a;
            EXPECT_EQ(s.flash_word(0x1D03FFFC), hexgen::region_sum(counting(0x400)));
        } else {
            EXPECT_EQ(s.flash_word(0x1D03FFFC), 0xFFFFFFFFu);
        }
        EXPECT_EQ(s.dev().peek(0xBF80F400) & (Nvm::WRERR | Nvm::LVDERR), 0u) << "error bits left set";
        EXPECT_TRUE(s.dev().nvm().misuses().empty());
        if (c.kind == F::WriteError && c.op_kind == Nvm::Kind::Row) {
            // EXIT, the list again, and the same file programs and starts.
            s.press(Button::B5);
            ASSERT_TRUE(s.run_until_text(".HEX file", from_ms(3000))) << s.screen();
            s.run_for(from_ms(50));
            s.press(Button::B4);
            ASSERT_TRUE(s.run_until_text("PROGRAM          EXIT", from_ms(1000))) << s.screen();
            run_to_end(s);
            EXPECT_TRUE(s.dev().app_started()) << s.screen();
            EXPECT_EQ(s.flash_word(0x1D03FFFC), hexgen::region_sum(image));
        }
    }
}

// Text before the identifier record and between records, however long, never outlasts the
// watchdog; a file that is not HEX at all ends in "Read Err".
TEST_P(Load, LongTextBetweenRecordsKeepsTheWatchdogCleared) {
    const std::string text_mb(1 << 20, 'x');
    const Bytes image = with_entry(counting(0x40));
    std::string file = hexgen::app_file(image);
    file.insert(file.find(":10800000"), std::string(4 << 20, ' ') + "\r\n");  // 4 MB between two records
    file = "; made by hand\r\n" + text_mb + "\r\n" + file;                  // 1 MB before the ID record
    Scenario s(GetParam());
    s.enter_loader();
    s.insert_and_list({CardEntry::file("A.HEX", bytes_of(file))});
    s.dev().wdt().clear_statistics();
    s.press(Button::B4);
    ASSERT_TRUE(s.run_until_text("PROGRAM          EXIT", from_ms(60000), from_ms(20))) << s.screen();
    s.press(Button::B1);
    ASSERT_TRUE(s.run_until([&] { return s.dev().app_started() || s.shows("Something went bad!"); }, from_ms(120000),
                            from_ms(20)))
        << s.screen();
    EXPECT_TRUE(s.dev().app_started()) << s.screen();
    EXPECT_EQ(s.dev().resets(sim::ResetCause::Watchdog), 0u);
    EXPECT_EQ(s.flash_word(0x1D03FFFC), hexgen::region_sum(image));
    RecordProperty("largest_watchdog_gap_us", std::to_string(s.dev().wdt().largest_gap() / (sim::kClockHz / 1000000)));
    std::printf("largest gap between watchdog clears over 1 MB + 4 MB of text [%s]: %.1f ms\n",
                backend_name(GetParam()), double(s.dev().wdt().largest_gap()) * 1000.0 / double(sim::kClockHz));

}

TEST_P(Load, AFileThatIsNotHexEndsInReadErr) {
    std::ifstream elf(std::string(PLOVER_BUILD_DIR) + "/firmware/demo.elf", std::ios::binary);
    std::string elf_bytes((std::istreambuf_iterator<char>(elf)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(elf_bytes.empty());
    for (const std::string& f : {elf_bytes, std::string(1 << 20, 'x')}) {
        SCOPED_TRACE(f.size());
        Scenario s(GetParam());
        s.enter_loader();
        s.insert_and_list({CardEntry::file("A.HEX", bytes_of(f))});
        s.press(Button::B4);
        ASSERT_TRUE(s.run_until_text("Something went bad!", from_ms(30000), from_ms(20))) << s.screen();
        expect_placed(s, {{"Read Err", 0, 18, kRed}});
        EXPECT_EQ(s.dev().resets(sim::ResetCause::Watchdog), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, Load, ::testing::ValuesIn(available_backends()),
                         [](const auto& info) { return std::string(backend_name(info.param)); });
