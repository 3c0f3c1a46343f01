// The loader with a card: mounting and its retries, taking the card out, and the file picker.
#include <gtest/gtest.h>

#include <cstring>

#include "support/hexgen.h"
#include "support/scenario.h"

using namespace scenario;
using sim::Button;
using sim::CardEntry;

namespace {

class Card : public ::testing::TestWithParam<BackendKind> {};

std::vector<uint8_t> any_hex() { return bytes_of(hexgen::app_file({0x00, 0x11})); }

// FAT date and time fields of a directory entry.
void set_stamp(std::vector<uint8_t>& img, const char* name11, unsigned day, unsigned month, unsigned hour,
               unsigned minute) {
    uint8_t* e = dir_entry(img, name11);
    ASSERT_NE(e, nullptr) << name11;
    uint16_t date = uint16_t((20 << 9) | (month << 5) | day);
    uint16_t time = uint16_t((hour << 11) | (minute << 5));
    std::memcpy(e + 24, &date, 2);
    std::memcpy(e + 22, &time, 2);
}

void expect_at(const Scenario& s, const char* text, int x, int y, uint16_t fg, uint16_t bg) {
    auto m = s.find(text);
    ASSERT_TRUE(m) << "\"" << text << "\" missing; screen:\n" << s.screen();
    EXPECT_EQ(m->x, x) << text;
    EXPECT_EQ(m->y, y) << text;
    EXPECT_EQ(m->fg, fg) << text;
    EXPECT_EQ(m->bg, bg) << text;
}

// Names of the rows shown, top to bottom, and which one is highlighted (-1: none).
struct Rows {
    std::vector<std::string> names;
    int highlighted = -1;
};
Rows rows(const Scenario& s) {
    Rows r;
    for (auto& run : s.runs()) {
        if (run.x != 0 || run.y < 16 || run.y > 100 || (run.y - 16) % 12 != 0) continue;
        if (run.bg == kWhite) r.highlighted = int(r.names.size());
        r.names.push_back(run.text);
    }
    return r;
}

}  // namespace

TEST_P(Card, ACardThatNeverMountsGetsFourAttempts) {
    Scenario s(GetParam());
    s.enter_loader();
    sim::SdCardOptions opts;
    opts.never_ready = true;
    s.insert_files({CardEntry::file("A.HEX", any_hex())}, opts);
    ASSERT_TRUE(s.run_until_text("REMOVE CARD", from_ms(8000))) << s.screen();
    s.run_for(from_ms(20));
    EXPECT_EQ(count_runs(s, "Card mount fail"), 4u) << s.screen();
    EXPECT_EQ(count_runs(s, "Retrying"), 3u) << s.screen();
    expect_at(s, "Card mount fail", 0, 0, kWhite, kBlack);
    expect_at(s, "I give up!", 0, 63, kRed, kBlack);
    expect_at(s, "REMOVE CARD", 0, 72, kWhite, kBlack);
    // Waiting there: nothing more is tried; button 3 goes to the checksum check.
    s.run_for(from_ms(500));
    EXPECT_EQ(count_runs(s, "Card mount fail"), 4u);
    s.tap(Button::B3);
    EXPECT_TRUE(s.shows("WARNING!")) << s.screen();
}

TEST_P(Card, RemovalOnTheListGivesTheTitleAndReinsertionMountsAtTheFirstAttempt) {
    Scenario s(GetParam());
    s.enter_loader();
    auto img = card_image({CardEntry::file("A.HEX", any_hex())});
    s.insert_card(img);
    ASSERT_TRUE(s.run_until_text(".HEX file", from_ms(3000))) << s.screen();
    s.remove_card();
    ASSERT_TRUE(s.run_until_text("INSERT CARD", from_ms(200))) << s.screen();
    EXPECT_TRUE(s.shows("Tavik's Quillmate"));
    s.insert_card(img);
    ASSERT_TRUE(s.run_until_text(".HEX file", from_ms(3000))) << s.screen();
    EXPECT_FALSE(s.shows("Card mount fail"));
}

TEST_P(Card, RemovalOnTheGiveUpAndNoFilesScreensGivesTheTitle) {
    for (bool never_ready : {true, false}) {
        Scenario s(GetParam());
        s.enter_loader();
        sim::SdCardOptions opts;
        opts.never_ready = never_ready;
        s.insert_files({CardEntry::file("README.TXT", bytes_of("nothing here"))}, opts);
        ASSERT_TRUE(s.run_until_text("REMOVE CARD", from_ms(8000))) << s.screen();
        if (!never_ready) {
            s.run_for(from_ms(20));
            expect_at(s, "No .HEX files found", 0, 0, kWhite, kBlack);
            expect_at(s, "REMOVE CARD", 0, 27, kYellow, kBlack);
        }
        s.remove_card();
        EXPECT_TRUE(s.run_until_text("INSERT CARD", from_ms(200))) << s.screen();
    }
}

TEST_P(Card, OneFile) {
    Scenario s(GetParam());
    s.enter_loader();
    auto img = card_image({CardEntry::file("ONLY.HEX", any_hex())});
    set_stamp(img, "ONLY    HEX", 7, 3, 9, 5);
    s.insert_card(img);
    ASSERT_TRUE(s.run_until_text("ONLY", from_ms(3000))) << s.screen();
    s.run_for(from_ms(50));
    expect_at(s, "01 .HEX file", 0, 0, kWhite, kBlack);
    EXPECT_FALSE(s.shows(".HEX files")) << s.screen();
    expect_at(s, "LOAD", 102, 0, kYellow, kBlack);
    expect_at(s, "{", 12, 120, kYellow, kBlack);
    expect_at(s, "}", 72, 120, kYellow, kBlack);
    expect_at(s, "EXIT", 102, 120, kYellow, kBlack);
    expect_at(s, "ONLY", 0, 16, kBlack, kWhite);  // the highlight is on the name only
    expect_at(s, "07", 58, 16, kWhite, kBlack);
    expect_at(s, "Mar", 72, 16, kWhite, kBlack);
    expect_at(s, "09:05", 94, 16, kWhite, kBlack);
    // Up and down only redraw.
    for (Button b : {Button::B1, Button::B2}) {
        s.tap(b);
        Rows r = rows(s);
        EXPECT_EQ(r.names, std::vector<std::string>{"ONLY"});
        EXPECT_EQ(r.highlighted, 0);
    }
    // EXIT: the checksum check.
    s.tap(Button::B3);
    EXPECT_TRUE(s.shows("WARNING!")) << s.screen();
}

TEST_P(Card, NineFilesScrollByOne) {
    Scenario s(GetParam());
    s.enter_loader();
    std::vector<CardEntry> files;
    std::vector<std::string> names;
    for (int i = 1; i <= 9; i++) {
        names.push_back("FILE" + std::to_string(i));
        files.push_back(CardEntry::file(names.back() + ".HEX", any_hex()));
    }
    files.push_back(CardEntry::file("NOTES.TXT", bytes_of("not listed")));
    s.insert_and_list(files);
    expect_at(s, "09 .HEX files", 0, 0, kWhite, kBlack);
    auto window = [&](int first) { return std::vector<std::string>(names.begin() + first, names.begin() + first + 8); };
    struct Step {
        Button b;
        int first, highlighted;  // expected window start and highlighted row after the press
    };
    const Step steps[] = {
        {Button::B1, 0, 0},  // up on the first file: nothing moves
        {Button::B2, 0, 1}, {Button::B2, 0, 2}, {Button::B2, 0, 3}, {Button::B2, 0, 4},
        {Button::B2, 0, 5}, {Button::B2, 0, 6}, {Button::B2, 0, 7},
        {Button::B2, 1, 7},  // the ninth file: the list scrolls by one
        {Button::B2, 1, 7},  // down on the last file: nothing moves
        {Button::B1, 1, 6}, {Button::B1, 1, 5}, {Button::B1, 1, 4}, {Button::B1, 1, 3},
        {Button::B1, 1, 2}, {Button::B1, 1, 1}, {Button::B1, 1, 0},  // file 2 on the top row
        {Button::B1, 0, 0},  // file 1: scrolls back
    };
    Rows r = rows(s);
    EXPECT_EQ(r.names, window(0));
    EXPECT_EQ(r.highlighted, 0);
    int i = 0;
    for (auto& st : steps) {
        s.tap(st.b);
        r = rows(s);
        EXPECT_EQ(r.names, window(st.first)) << "step " << i << "\n" << s.screen();
        EXPECT_EQ(r.highlighted, st.highlighted) << "step " << i;
        i++;
    }
}

TEST_P(Card, UpAndDownTogetherOnTheFirstFileMoveDown) {
    Scenario s(GetParam());
    s.enter_loader();
    s.insert_and_list({CardEntry::file("AA.HEX", any_hex()), CardEntry::file("BB.HEX", any_hex())});
    s.press(Button::B1);
    s.press(Button::B2);
    s.run_for(from_ms(150));
    Rows r = rows(s);
    EXPECT_EQ(r.names, (std::vector<std::string>{"AA", "BB"}));
    EXPECT_EQ(r.highlighted, 1);
}

TEST_P(Card, DatesNamesAndPadding) {
    Scenario s(GetParam());
    s.enter_loader();
    auto img = card_image({CardEntry::file("ABCDEFGH.HEX", any_hex()), CardEntry::file("X.HEX", any_hex()),
                           CardEntry::file("ZERO.HEX", any_hex()), CardEntry::file("M13.HEX", any_hex()),
                           CardEntry::file("M15.HEX", any_hex()), CardEntry::file("DEC.HEX", any_hex())});
    set_stamp(img, "ABCDEFGH" "HEX", 31, 0, 23, 59);
    set_stamp(img, "X       HEX", 1, 1, 0, 0);
    std::memset(dir_entry(img, "ZERO    HEX") + 22, 0, 4);  // date and time all 0
    set_stamp(img, "M13     HEX", 2, 13, 12, 30);
    set_stamp(img, "M15     HEX", 3, 15, 31, 63);
    set_stamp(img, "DEC     HEX", 25, 12, 18, 45);
    s.insert_card(img);
    ASSERT_TRUE(s.run_until_text("DEC", from_ms(3000))) << s.screen();
    s.run_for(from_ms(50));
    struct Row {
        const char* name;
        const char *day, *month, *time;
    };
    const Row want[] = {{"ABCDEFGH", "31", "???", "23:59"}, {"X", "01", "Jan", "00:00"},
                        {"ZERO", "00", "???", "00:00"},     {"M13", "02", "???", "12:30"},
                        {"M15", "03", "???", "31:63"},      {"DEC", "25", "Dec", "18:45"}};
    auto all = s.runs();
    for (int i = 0; i < 6; i++) {
        int y = 16 + 12 * i;
        std::vector<std::pair<int, std::string>> line;
        for (auto& r : all)
            if (r.y == y) line.push_back({r.x, r.text});
        std::vector<std::pair<int, std::string>> expect = {
            {0, want[i].name}, {58, want[i].day}, {72, want[i].month}, {94, want[i].time}};
        EXPECT_EQ(line, expect) << "row " << i << "\n" << s.screen();
    }
    // The spaces after the highlighted name are in normal colours: x 48..53 is black.
    const auto& pic = s.hh.panel.picture();
    for (int x = 48; x < 54; x++) EXPECT_EQ(pic[(16 + 3) * 128 + x], kBlack) << x;
}

INSTANTIATE_TEST_SUITE_P(Backends, Card, ::testing::ValuesIn(available_backends()),
                         [](const auto& info) { return std::string(backend_name(info.param)); });
