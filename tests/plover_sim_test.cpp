// plover-sim: the script language, the screen log and the report, and whole runs of the command
// on the native backend.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "board/board.h"
#include "board/config.h"
#include "board/memory_map.h"
#include "core/scratch.h"
#include "cpu/elf_symbols.h"
#include "cpu/native.h"
#include "display/display.h"
#include "handheld.h"
#include "parts/card_image.h"
#include "script/contact_sheet.h"
#include "script/duration.h"
#include "script/runner.h"
#include "script/screens.h"
#include "script/script.h"
#include "support/hexgen.h"
#include "support/process.h"

using namespace sim;
using namespace sim::script;
namespace fs = std::filesystem;

namespace {

// A bad line is reported as a test failure, yet the caller still gets a Command: a default one
// when the text yields no script or not exactly one command, so commands[0] is not read out of
// range. The false argument selects the rules of a script file, where ';' is no separator; the
// echo check with "title;" in its text relies on that.
Command parse_one(const std::string& text) {
    ParseError err;
    auto s = parse_script(text, "t", false, &err);
    EXPECT_TRUE(s) << text << ": " << err.message();
    if (!s || s->commands.size() != 1) {
        ADD_FAILURE() << text << ": not one command";
        return {};
    }
    return s->commands[0];
}

}  // namespace

TEST(ScriptDuration, ReadsNumbersWithUnits) {
    // The expected values are cycles at 24 million a second, so 10ms is 240,000 and 1.5s is
    // 36,000,000. Fractions end in whole cycles: 1.0417us is 25.0008 cycles and gives 25, while
    // 0.0001us is 0.0024 and gives 0. The 100000h row comes to 8.64e15 cycles, far beyond 32 bits,
    // hence the ull in its product.
    const std::pair<const char*, Cycle> good[] = {
        {"10ms", 240'000},     {"1.5s", 36'000'000},         {"2min", 2 * 60 * kClockHz}, {"250us", 6000},
        {"0s", 0},             {"1h", 3600 * kClockHz},      {".5s", 12'000'000},         {"0.0001us", 0},
        {"1.0417us", 25},      {"007ms", 7 * 24'000},        {"100000h", 100000ull * 3600 * kClockHz},
    };
    for (auto& [text, cycles] : good) {
        auto d = parse_duration(text);
        ASSERT_TRUE(d) << text;
        EXPECT_EQ(*d, cycles) << text;
    }
    // A duration needs a lower-case unit right after the number, and signs, exponents and decimal
    // commas are refused. The last two entries are well formed but too large: 1e17 hours would be
    // about 8.6e27 cycles, while 64 bits end near 1.8e19. They must give no value; a wrapped
    // result would turn a huge wait into an arbitrary one.
    for (const char* text : {"", "10", "ms", "1.5", "-1s", "1e3s", "10 ms", "10MS", "1,5s", "1.5.2s", "s10",
                             "99999999999999999h", "999999999999999999999s"})
        EXPECT_FALSE(parse_duration(text)) << text;
    EXPECT_EQ(format_time(from_ms(12345)), "12.345s");
    EXPECT_EQ(format_time(0), "0.000s");
    EXPECT_EQ(format_time(from_us(1500)), "0.002s");  // rounded to the millisecond
}

// Commands share their fields: duration is the length of a wait, the length of a press or the
// window of an expectation, and text is a caption, a file name or an echoed message. A new command
// that reuses a field therefore has to set its own default, as press and expect-text do here with
// kDefaultPress and kDefaultWithin.
TEST(ScriptParse, ReadsEveryCommandWithItsArguments) {
    Command c = parse_one("wait 1.5s");
    EXPECT_EQ(c.op, Op::Wait);
    EXPECT_EQ(c.duration, from_ms(1500));

    c = parse_one("press 3");
    EXPECT_EQ(c.op, Op::Press);
    EXPECT_EQ(c.button, Button::B3);
    EXPECT_EQ(c.duration, kDefaultPress);
    c = parse_one("press power for 1.2s");
    EXPECT_EQ(c.button, Button::Power);
    EXPECT_EQ(c.duration, from_ms(1200));

    EXPECT_EQ(parse_one("hold 1").op, Op::Hold);
    EXPECT_EQ(parse_one("release 5").button, Button::B5);
    c = parse_one("insert");
    EXPECT_EQ(c.op, Op::Insert);
    EXPECT_EQ(c.text, "");
    EXPECT_EQ(parse_one("insert cards/two.img").text, "cards/two.img");
    EXPECT_EQ(parse_one("remove").op, Op::Remove);

    c = parse_one("expect-text \"App code ID OK\"");
    EXPECT_EQ(c.op, Op::ExpectText);
    EXPECT_EQ(c.text, "App code ID OK");
    EXPECT_EQ(c.duration, kDefaultWithin);
    // Place and colour are optionals, and unset means "anywhere" and "in whatever colour". They
    // cannot be replaced by zeros, because 0 0 is a real place on the panel and 0x0000 is black;
    // the expect-no-text line below asks for place 0 0 on purpose.
    EXPECT_FALSE(c.x);
    EXPECT_FALSE(c.color);
    c = parse_one("expect-text \"EXIT\" color yellow at 102 120 within 250ms");
    EXPECT_EQ(c.duration, from_ms(250));
    EXPECT_EQ(*c.x, 102);
    EXPECT_EQ(*c.y, 120);
    EXPECT_EQ(*c.color, 0xFFE0);
    EXPECT_EQ(*parse_one("expect-text \"x\" color 0x07e0").color, 0x07E0);
    EXPECT_EQ(*parse_one("expect-text \"x\" color F81F").color, 0xF81F);

    c = parse_one("expect-no-text \"WARNING!\" at 0 0 color red");
    EXPECT_EQ(c.op, Op::ExpectNoText);
    // Without a "within" the absence of a text is judged at the moment the line runs, so its
    // window is 0 rather than kDefaultWithin. The parser even refuses "within" after
    // expect-no-text, as the table of bad commands shows.
    EXPECT_EQ(c.duration, 0u);
    EXPECT_EQ(*c.color, 0xF800);
    c = parse_one("expect-app-started within 3s");
    EXPECT_EQ(c.op, Op::ExpectAppStarted);
    EXPECT_EQ(c.duration, from_ms(3000));
    EXPECT_EQ(parse_one("expect-app-started").duration, kDefaultWithin);

    EXPECT_EQ(parse_one("screenshot shots/title.png").text, "shots/title.png");
    EXPECT_EQ(parse_one("save-flash after.bin").text, "after.bin");
    EXPECT_EQ(parse_one("power-cut").op, Op::PowerCut);
    EXPECT_EQ(parse_one("power-on").op, Op::PowerOn);
    // An echo takes the rest of its line as it stands, inner quotes and ';' included, and loses
    // the blanks at both ends. Quoting the whole argument is the way to keep such blanks, as the
    // next line shows with two spaces on either side.
    EXPECT_EQ(parse_one("echo   now the title; \"quoted\" words  ").text, "now the title; \"quoted\" words");
    EXPECT_EQ(parse_one("echo \"  spaced  \"").text, "  spaced  ");
    EXPECT_EQ(parse_one("echo").text, "");
}

TEST(ScriptParse, QuotesCommentsLinesAndInlineScripts) {
    ParseError err;
    auto s = parse_script("# a title\n\n  wait 1s   # then\nexpect-text \"a # b; \\\"c\\\" \\\\\"\n\r\nremove\r\n", "f.plover",
                          false, &err);
    ASSERT_TRUE(s) << err.message();
    ASSERT_EQ(s->commands.size(), 3u);
    EXPECT_EQ(s->commands[0].where, "f.plover:3");
    // The source text is kept without its indentation and trailing comment, since messages and the
    // report quote it.
    EXPECT_EQ(s->commands[0].source, "wait 1s");
    EXPECT_EQ(s->commands[1].where, "f.plover:4");
    EXPECT_EQ(s->commands[1].text, "a # b; \"c\" \\");
    EXPECT_EQ(s->commands[2].where, "f.plover:6");

    // In an inline script the place is the number of the command, not of the line, and empty
    // pieces are not counted: after wait (1) and expect-text (2), the empty piece between ";;" is
    // skipped and press is 3. A comment runs to the end of its line and swallows the ';' in it, so
    // the malformed "wait 1x" is not parsed.
    s = parse_script("wait 1s; expect-text \"x;y\";;press 2\nremove # ; wait 1x", "-e", true, &err);
    ASSERT_TRUE(s) << err.message();
    ASSERT_EQ(s->commands.size(), 4u);
    EXPECT_EQ(s->commands[1].text, "x;y");
    EXPECT_EQ(s->commands[2].where, "-e:3");
    EXPECT_EQ(s->commands[3].op, Op::Remove);

    // In a script file ';' is not a separator.
    EXPECT_FALSE(parse_script("wait 1s; wait 2s", "f", false, &err));
    // A script with no commands is valid. That matters to the run tests below, where an empty
    // script means "run until the time limit" and passes.
    EXPECT_TRUE(parse_script("", "f", false, &err)->commands.empty());
}

TEST(ScriptParse, RejectsBadCommandsWithTheirPlace) {
    // The place must match exactly, while the reason needs to contain just the given fragment, so
    // wording around it may change without touching the table. The fragments are still specific
    // enough to tell apart, for example, a missing duration from a malformed one.
    struct Case {
        const char* script;
        const char* where;
        const char* reason;
    };
    const Case cases[] = {
        {"wait 1s\nsleep 2s", "t:2", "unknown command \"sleep\""},
        {"wait", "t:1", "a duration is missing"},
        {"wait 10", "t:1", "\"10\" is not a duration"},
        {"wait 1s 2s", "t:1", "unexpected \"2s\""},
        {"press", "t:1", "which button?"},
        {"press 6", "t:1", "\"6\" is not a button"},
        {"press 0", "t:1", "\"0\" is not a button"},
        {"press 1 during 1s", "t:1", "expected \"for D\""},
        {"press 1 for", "t:1", "a duration is missing"},
        {"press 1 for 0ms", "t:1", "longer than 0"},
        {"hold", "t:1", "which button?"},
        {"release POWER", "t:1", "is not a button"},
        {"insert a.img b.img", "t:1", "unexpected \"b.img\""},
        {"remove now", "t:1", "unexpected \"now\""},
        {"expect-text Hello", "t:1", "the text is missing"},
        {"expect-text \"\"", "t:1", "the text is empty"},
        {"expect-text \"Hi", "t:1", "missing closing quote"},
        {"expect-text \"Hi\"x", "t:1", "followed by a space"},
        {"expect-text \"Hi\" within", "t:1", "a duration is missing"},
        {"expect-text \"Hi\" within 5", "t:1", "not a duration"},
        {"expect-text \"Hi\" within 1s within 2s", "t:1", "unexpected \"within\""},
        {"expect-text \"Hi\" at 1", "t:1", "two whole numbers"},
        {"expect-text \"Hi\" at 1 y", "t:1", "two whole numbers"},
        {"expect-text \"Hi\" at 0 128", "t:1", "0..127"},
        {"expect-text \"Hi\" color", "t:1", "a colour is missing"},
        {"expect-text \"Hi\" color pink", "t:1", "\"pink\" is not a colour"},
        {"expect-text \"Hi\" color 0x12345", "t:1", "is not a colour"},
        {"expect-text \"Hi\" soon", "t:1", "unexpected \"soon\""},
        {"expect-no-text \"Hi\" within 1s", "t:1", "unexpected \"within\""},
        {"expect-app-started at 1 2", "t:1", "unexpected \"at\""},
        {"expect-app-started \"x\"", "t:1", "unexpected \"x\""},
        {"screenshot", "t:1", "a file name is missing"},
        {"screenshot title.bmp", "t:1", "must end in .png"},
        {"save-flash", "t:1", "a file name is missing"},
        {"power-cut 1s", "t:1", "unexpected \"1s\""},
        {"\"wait\" 1s", "t:1", "unknown command"},
    };
    for (const Case& c : cases) {
        ParseError err;
        EXPECT_FALSE(parse_script(c.script, "t", false, &err)) << c.script;
        EXPECT_EQ(err.where, c.where) << c.script;
        EXPECT_NE(err.reason.find(c.reason), std::string::npos) << c.script << " gave: " << err.reason;
    }
    ParseError err;
    EXPECT_FALSE(parse_script("wait 1s; wait 2s; wait 3", "-e", true, &err));
    // This is the one check in the test of a whole message: place, command name, then the reason
    // with the accepted units. It also shows that the first two waits were accepted and that the
    // third command is the one named.
    EXPECT_EQ(err.message(), "-e:3: wait: \"3\" is not a duration (a number and us, ms, s, min or h)");
}

// Colours are 16-bit values with five bits of red, six of green and five of blue, so 0xF800 is
// full red and 0x001F full blue. For the six names listed, color_name undoes parse_color; a value
// without a name comes back as hex. Names are case-sensitive, and "0x" without digits is refused
// rather than read as 0.
TEST(ScriptColors, NamesAndHex) {
    EXPECT_EQ(color_name(0xF800), "red");
    EXPECT_EQ(color_name(0x001F), "blue");
    EXPECT_EQ(color_name(0x1234), "0x1234");
    for (const char* n : {"white", "red", "green", "yellow", "blue", "black"})
        EXPECT_EQ(color_name(*parse_color(n)), n);
    EXPECT_FALSE(parse_color("0x"));
    EXPECT_FALSE(parse_color("GGGG"));
    EXPECT_FALSE(parse_color("Red"));
}

TEST(ScreenText, FindsTextAcrossRunsAtItsPlaceAndColour) {
    // "Current sum=" in white followed by the sum, then a yellow caption, as runs of a reader.
    const std::vector<ScreenLine> lines = {
        {0, 45, 0xFFFF, 0, "Current sum="},
        {72, 45, 0xF800, 0, "FFC80004"},
        {102, 120, 0xFFE0, 0, "EXIT"},
        {0, 120, 0xFFE0, 0, "BOOTLOADER"},
        {0, 9, 0xFFFF, 0, "V1.03 8 Nov 17"},
        {0, 63, 0xFFE0, 0x0000, "INSERT CARD"},
        {6, 80, 0x0000, 0xFFFF, "HELLO.HEX"},
    };
    // An unset place means that the query must find nothing. Character cells are 6 pixels wide,
    // which gives the expected x values: "Current sum=" has 12 characters and ends at 72, just
    // where the red run begins, so "sum=FFC8" is found across both, starting at character 8, x 48.
    // "BOOTLOADER" ends at 60 while "EXIT" starts at 102, so the two do not join.
    struct Case {
        TextQuery q;
        std::optional<std::pair<int, int>> at;
    };
    const Case cases[] = {
        {{"Current sum="}, {{0, 45}}},
        {{"sum=FFC8"}, {{48, 45}}},                        // spans the change of colour
        {{"sum=FFC8", {}, {}, 0xFFFF}, {}},                // but not all of it is white
        {{"FFC8", {}, {}, 0xF800}, {{72, 45}}},
        {{"EXIT", 102, 120, 0xFFE0}, {{102, 120}}},
        {{"EXIT", 0, 120}, {}},                            // wrong place
        {{"BOOTLOADEREXIT"}, {}},                          // not adjacent cells
        {{"8 Nov", 36, 9}, {{36, 9}}},
        {{"Nov", {}, 10}, {}},
        {{"INSERT CARD", {}, {}, 0xFFE0}, {{0, 63}}},      // the space's colour does not count
        {{"HELLO", {}, {}, 0x0000}, {{6, 80}}},            // inverse video
        {{"current"}, {}},                                 // case matters
        {{"17 "}, {}},
        {{""}, {}},
    };
    for (const Case& c : cases) {
        auto f = find_in_lines(lines, c.q);
        // This has to be an ASSERT: when a text is found that should not be, c.at is empty and the
        // comparisons below would read a value that is not there.
        ASSERT_EQ(f.has_value(), c.at.has_value()) << c.q.text;
        if (f) {
            EXPECT_EQ(f->x, c.at->first) << c.q.text;
            EXPECT_EQ(f->y, c.at->second) << c.q.text;
        }
    }
    // Inverse video is kept as it is drawn: black is the foreground and white the background, so a
    // query for a highlighted entry asks for the colour black. The scripts further down use that
    // to find the highlighted file name.
    EXPECT_EQ(find_in_lines(lines, {"HELLO"})->bg, 0xFFFF);
    EXPECT_EQ(describe_lines({{6, 80, 0x0000, 0xFFFF, "HI"}}, "> "), "> (6,80) black on white \"HI\"\n");
    EXPECT_EQ(describe_lines({}, ""), "(no text)\n");
}

TEST(ScreenLogTest, RecordsScreensWhoseTextHoldsStill) {
    // The log is driven by two calls: changed() tells it that text or picture became different,
    // and settle() lets it judge a screen once its deadline is reached. The test plays the role of
    // the run and keeps its own clock, t, which moves forward in show() alone. Each step builds on
    // what the steps before it left in the log, so reordering them changes the expected counts.
    Frame pic{};
    ScreenLog log;
    auto lines = [](const char* t) { return std::vector<ScreenLine>{{0, 0, 0xFFFF, 0, t}}; };
    Cycle t = 0;
    // The picture changes to `l` at t and holds for `ms`; the run stops at every deadline.
    auto show = [&](const std::vector<ScreenLine>& l, int ms) {
        // The return value is the number of screens this step added, so the checks can speak of 0
        // or 1 new screens without tracking the total. changed() comes before the deadline is
        // read, because the change may start a new waiting time.
        size_t before = log.screens().size();
        log.changed(t, l, pic);
        Cycle until = t + from_ms(uint64_t(ms));
        // settle() is called when the deadline falls inside the step, and at that exact time, not
        // at the end of the step. A text shown for 9 ms therefore stays unjudged, while one shown
        // for 30 ms is judged.
        if (log.deadline() <= until) log.settle(log.deadline(), pic);
        t = until;
        return log.screens().size() - before;
    };
    EXPECT_EQ(show({}, 50), 0u);                     // a blank panel at the start is no screen
    pic[5] = 0x1234;
    EXPECT_EQ(show(lines("Press for"), 9), 0u);      // not settled yet
    EXPECT_EQ(show(lines("Press for"), 30), 1u);     // the same text under a new picture: settled
    ASSERT_EQ(log.screens().size(), 1u);
    // The time recorded is 50 ms, after the blank step, although the picture changed again at 59
    // ms and the screen was judged later still. The text dates a screen, and the picture comes
    // from the newer frame, which is why pic[5] is looked for below.
    EXPECT_EQ(log.screens()[0].at, from_ms(50));     // the time its text first showed
    EXPECT_EQ((*log.screens()[0].picture)[5], 0x1234);
    // Text that changes faster than it settles is no screen.
    for (const char* p : {"Erasing", "Erasing 1D", "Erasing 1D00"}) EXPECT_EQ(show(lines(p), 3), 0u);
    EXPECT_EQ(show(lines("Press for"), 30), 0u);     // the same as the screen before: nothing new
    // An animation under the same text counts once.
    EXPECT_EQ(show(lines("Checking"), 4), 0u);
    // The waiting time runs from the first show of the text and is not restarted by a new picture.
    // The call before the loop covers 0 to 4 ms, round 0 covers 4 to 8 ms and round 1 covers 8 to
    // 12 ms; the screen settles in round 1 and is not counted again in the rounds after it. If
    // picture changes restarted the wait, an animated screen would not settle here.
    for (int i = 0; i < 5; i++) {
        pic[size_t(i)] = uint16_t(0x00FF + i);
        EXPECT_EQ(show(lines("Checking"), 4), i == 1 ? 1u : 0u) << i;
    }
    // Progress: screens that differ only in their numbers form one run with one picture.
    for (const char* p : {"Erasing 1D008000", "Erasing 1D008400", "Erasing 1D008800"}) EXPECT_EQ(show(lines(p), 20), 1u);
    const auto& sc = log.screens();
    ASSERT_EQ(sc.size(), 5u);
    // The log now holds "Press for", "Checking" and three "Erasing" screens. The first of the
    // three carries the length of the run, 3, and the picture; the followers have run 0 and no
    // picture. Code that walks the screens must therefore expect a null picture.
    EXPECT_EQ(sc[2].run, 3u);
    ASSERT_TRUE(sc[2].picture);
    EXPECT_EQ(sc[3].run, 0u);
    EXPECT_FALSE(sc[3].picture);
    // A screen wiped from the top: its bottom line stays a while, then the panel is blank.
    std::vector<ScreenLine> two = {{0, 0, 0xFFFF, 0, "Checking"}, {0, 120, 0xFFE0, 0, "EXIT"}};
    EXPECT_EQ(show(two, 20), 1u);
    // What remains is one line of the screen just recorded, so it counts as a leftover of that
    // screen being cleared and not as a new one, even though it stays for 50 ms, long enough to
    // settle.
    EXPECT_EQ(show({two[1]}, 50), 0u);
    EXPECT_EQ(show({}, 20), 1u);                     // a blank after a screen counts
    // A blank screen that keeps changing counts again, at most once a second.
    size_t blanks = 0;
    // One pixel differs in each round, so the panel keeps changing while its text stays empty.
    // Rounds of 100 ms each settle easily, so without the limit of once a second the log would
    // gain a blank screen per round.
    for (int i = 0; i < 30; i++) {
        pic[100] = uint16_t(i);
        blanks += show({}, 100);
    }
    EXPECT_EQ(blanks, 2u);  // at 1 s and 2 s after the first blank, in the 3 s of changes
    EXPECT_EQ(show(lines("Starting"), 20), 1u);      // a screen seen before counts again after another
    // At the end, what the screen shows counts even before it settles, once.
    size_t n = log.screens().size();
    // "Starting" has settled already and must not be added twice. "Tail" has been up for just 1
    // ms, so finish() records it early, dated from when it appeared, t minus 1 ms. Calling
    // finish() again adds nothing, so a repeated call at the end of a run does no harm.
    log.finish(t, lines("Starting"), pic);
    EXPECT_EQ(log.screens().size(), n);
    show(lines("Tail"), 1);
    log.finish(t, lines("Tail"), pic);
    ASSERT_EQ(log.screens().size(), n + 1);
    EXPECT_EQ(log.screens().back().at, t - from_ms(1));
    log.finish(t, lines("Tail"), pic);
    EXPECT_EQ(log.screens().size(), n + 1);
    ScreenLog blank;
    // A log that has seen nothing but an empty panel stays empty, in line with the rule above that
    // a blank at the start is no screen.
    blank.finish(0, {}, pic);
    EXPECT_TRUE(blank.screens().empty());
}

// A screen is pictured as its latest finished drawing step left it, not as the panel is when it
// is judged: by then the clear of the next screen may be part way down it.
TEST(ScreenLogTest, PicturesAScreenAsItsLastDrawingStepLeftIt) {
    Frame whole{}, wiped{};
    whole[0] = 0xFFFF;  // the top line's pixel, which the next clear wipes first
    std::vector<ScreenLine> title = {{0, 0, 0xFFFF, 0, "Tavik's Quillmate"}};
    std::vector<ScreenLine> next = {{0, 0, 0xFFFF, 0, "Checking"}};
    // There are two ways to judge late. With settle(), the frame handed in is already partly
    // wiped; with changed(), the next text arrives before settle() was called, and changed()
    // itself has to judge the title that held for 30 ms. In both cases the picture must be the
    // frame given with the title, whose first pixel is white, and not the one at hand. "Checking"
    // has just appeared and is not recorded yet.
    for (bool judged_late : {false, true}) {
        ScreenLog log;
        log.changed(0, title, whole);
        if (judged_late)
            log.changed(from_ms(30), next, wiped);  // the run did not stop at the deadline
        else
            log.settle(from_ms(30), wiped);  // a stop while the panel is part way into the clear
        ASSERT_EQ(log.screens().size(), 1u) << judged_late;
        ASSERT_TRUE(log.screens()[0].picture) << judged_late;
        EXPECT_EQ((*log.screens()[0].picture)[0], 0xFFFF) << judged_late;
    }
}

TEST(ScreenLogTest, KeepsABoundedNumberOfPictures) {
    Frame pic{};
    ScreenLog log;
    Cycle t = 0;
    for (int i = 0; i < 200; i++) {
        // The names differ in letters: i = 27 gives "Screen BB". With digits in their place the
        // screens would differ only in numbers, fold into one run and share one picture, and the
        // limit on pictures would not be reached.
        std::vector<ScreenLine> l = {{0, 0, 0xFFFF, 0, std::string("Screen ") + char('A' + i % 26) + char('A' + i / 26)}};
        log.changed(t, l, pic);
        log.settle(t + ScreenLog::kStable, pic);
        t += from_ms(20);
    }
    size_t pictures = 0;
    for (const Screen& s : log.screens()) pictures += s.picture != nullptr;
    EXPECT_EQ(log.screens().size(), 200u);
    // Screens beyond the limit are still listed with time and text, but without a picture. With 64
    // pictures kept out of 200 screens, the sheet has 16 rows of four tiles and one more line that
    // counts the remaining 136.
    EXPECT_EQ(pictures, ScreenLog::kMaxPictures);
    RgbImage img = contact_sheet(log.screens());
    EXPECT_EQ(img.height, 12 + 16 * (256 + 22 + 12) + 22);  // 64 tiles in rows of 4, then "+136 more"
}

TEST(ContactSheet, TilesEveryScreenWithItsTime) {
    std::vector<Screen> screens(5);
    for (size_t i = 0; i < screens.size(); i++) {
        screens[i].at = from_ms(1000 * i);
        Frame f;
        f.fill(uint16_t(i == 1 ? 0xF800 : 0x0000));
        screens[i].picture = std::make_shared<const Frame>(f);
    }
    // A screen without a picture gets no tile. The other four fill one row, so the height is one
    // margin of 12, one tile of 256 with its label of 22 and margin of 12, and the extra counting
    // line of 22: 324 pixels in all.
    screens[4].picture = nullptr;  // beyond the pictures kept
    RgbImage img = contact_sheet(screens);
    // Four columns of 256-pixel tiles, one row, and a line that counts the screen left out.
    EXPECT_EQ(img.width, 12 + 4 * (256 + 12));
    EXPECT_EQ(img.height, 12 + 256 + 22 + 12 + 22);
    ASSERT_EQ(img.rgb.size(), size_t(img.width * img.height * 3));
    auto px = [&](int x, int y) {
        // The image is stored row by row with three bytes a pixel. The first tile starts at x 12
        // and the second at 12 + 268 = 280, so the sample points, 100 pixels into each tile, stay
        // well clear of margins and labels.
        const uint8_t* p = &img.rgb[size_t(y * img.width + x) * 3];
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    EXPECT_EQ(px(12 + 268 + 100, 12 + 100), (std::array<int, 3>{255, 0, 0}));  // the red screen, 2nd tile
    EXPECT_EQ(px(12 + 100, 12 + 100), (std::array<int, 3>{0, 0, 0}));
    // The label under each tile has ink in it.
    int ink = 0;
    for (int y = 12 + 256; y < 12 + 256 + 22; y++)
        for (int x = 12; x < 12 + 256; x++) ink += px(x, y)[0] == 0xE0;
    // Label pixels are recognised by a red value of 0xE0. A loose lower bound is used instead of
    // an exact count, so the test shows that a time is drawn under the tile without fixing the
    // shape of its digits.
    EXPECT_GT(ink, 50);
    EXPECT_EQ(contact_sheet({}).width, 0);
}

namespace {

// A CPU that only keeps the watchdog quiet and calls the application entry a set time after
// every power-on or reset, so that runs can be judged without the firmware. The chip has the
// board's configuration words, as a programmer leaves them.
struct StandInCpu : Backend {
    // The four words lie next to each other in boot flash starting at DEVCFG3, so the array is in
    // the order of their addresses. They are in place before the reset, so the chip comes up with
    // its configuration already there. The device is held by reference and must outlive this
    // object.
    explicit StandInCpu(Device& d) : dev(d) {
        const uint32_t words[] = {DEVCFG3_VALUE, DEVCFG2_VALUE, DEVCFG1_VALUE, DEVCFG0_VALUE};
        std::memcpy(dev.bus().boot.data() + (memory_map::DEVCFG3 - kBootBase), words, sizeof words);
        dev.reset(ResetCause::PowerOn);
    }
    const char* name() const override { return "stand-in"; }
    void run_until(Cycle t) override {
        // The pause time is read again in each round, so a pause that moves earlier while the loop
        // runs ends it there and not at t. At the end it goes back to kNever, so that it does not
        // stop a later advance of the device.
        dev.set_pause_at(t);
        while (dev.now() < std::min(t, dev.pause_at())) {
            // A reset starts a new boot: the delay of the application counts from here, and its
            // entry may be called once more. This lets the tests cut the power and see the
            // application start again.
            if (dev.take_reset()) {
                booted = dev.now();
                called = false;
            }
            if (dev.powered()) {
                dev.cpu_write(0xBF800008, 1, 4);  // WDTCONSET: clear the watchdog
                // An unset app_after stands for a device without an application. The call is made
                // once per boot, and not while the power is off, since the block is entered just
                // when the device is powered.
                if (app_after && !called && dev.now() >= booted + *app_after) {
                    dev.note_call(0x9D009000);
                    called = true;
                }
            }
            // Steps of at most 100 us bound how late the application call can come and keep the
            // watchdog served. The step is also cut at the end of the request, so time stops
            // exactly at t or at the pause; the tests compare times such as 0.700 s and 2.100 s.
            dev.advance(std::min(std::min(t, dev.pause_at()) - dev.now(), from_us(100)));
        }
        dev.set_pause_at(kNever);
    }
    Device& dev;
    std::optional<Cycle> app_after;
    Cycle booted = 0;
    bool called = false;
};

struct Outcome {
    RunResult result;
    std::string report;
};

// A folder for one test's outputs, inside one scratch folder of this process, removed at its exit.
fs::path scratch(const std::string& name) {
    // The base folder is created at the first call and shared by the tests of this process. A name
    // that is used again is emptied first, so a test sees just its own files, but it also loses
    // what an earlier call under the same name left. Two folders needed at the same time must have
    // different names.
    static const sim::ScratchDir base("plover-sim-test");
    fs::path p = fs::path(base.path()) / name;
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

Outcome run_stand_in(const std::string& text, std::optional<Cycle> app_after, Cycle limit = 60 * kClockHz,
                     Handheld* hh_out = nullptr, const fs::path& out = scratch("run")) {
    // A caller that wants to look at pins, flash or the clock after the run passes its own
    // Handheld; otherwise a local one is used and is gone on return. It is declared before the
    // CPU, which keeps a reference to it. The default folder is a default argument, so it is
    // evaluated, and emptied, at each call that leaves it out.
    Handheld local;
    Handheld& hh = hh_out ? *hh_out : local;
    StandInCpu cpu(hh.dev);
    cpu.app_after = app_after;
    RunOptions o;
    o.out_dir = out.string();
    o.time_limit = limit;
    o.cpu = "stand-in";
    Runner r(hh, cpu, o);
    ParseError err;
    auto s = parse_script(text, "-e", true, &err);
    EXPECT_TRUE(s) << err.message();
    std::string why;
    // prepare() comes before run(): it checks what a script needs from outside, such as card
    // images, so that such mistakes show before device time passes.
    EXPECT_TRUE(r.prepare(*s, &why)) << why;
    Outcome oc{r.run(*s), ""};
    oc.report = r.report_json(oc.result);
    return oc;
}

}  // namespace

TEST(ScriptRun, ExitStatusOfEachKindOfEnd) {
    // app_ms is the delay of the application after a boot, and the message needs to be contained
    // in the result, so "" matches whatever is there. A start before the line runs satisfies the
    // expectation, as with 500 ms against a check at 600 ms, but a power cut voids it: after
    // power-on at 2 s the next start is due at 2.5 s, so a window of 100 ms fails at 2.1 s and one
    // of 600 ms passes.
    struct Case {
        const char* script;
        std::optional<int> app_ms;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"wait 1s", {}, kPassed, ""},
        {"expect-app-started within 1s", 500, kPassed, ""},
        {"wait 600ms; expect-app-started within 0s", 500, kPassed, ""},
        {"expect-app-started within 1s", 1500, kFailed, "-e:1: expect-app-started within 1s\n  the application had not started by 1.000s"},
        {"wait 1s; power-cut; wait 1s; power-on; expect-app-started within 100ms", 500, kFailed, "had not started by 2.100s"},
        {"wait 1s; power-cut; wait 1s; power-on; expect-app-started within 600ms", 500, kPassed, ""},
        {"wait 2min", {}, kTimeLimit, "the time limit of 60.000s ran out"},
        {"expect-app-started within 2min", {}, kTimeLimit, "time limit"},
        {"press 1 for 61s", {}, kTimeLimit, "time limit"},
        {"wait 1s; expect-app-started within 100ms; wait 5min", {}, kFailed, "by 1.100s"},
        {"", {}, kPassed, ""},  // runs to the time limit
    };
    for (const Case& c : cases) {
        // No app_ms means that the entry is not called at all. With the time limit of 60 s, an
        // expectation whose window is longer, such as 2min, ends in kTimeLimit and not in kFailed,
        // because the limit is reached first.
        auto app = c.app_ms ? std::optional<Cycle>(from_ms(*c.app_ms)) : std::nullopt;
        Outcome o = run_stand_in(c.script, app);
        EXPECT_EQ(o.result.status, c.status) << c.script << "\n" << o.result.message;
        EXPECT_NE(o.result.message.find(c.message), std::string::npos) << c.script << "\n" << o.result.message;
    }
}

TEST(ScriptRun, ButtonsCardsAndPowerHappenAtTheirTimes) {
    Handheld hh;
    // Tracing is switched on before the run, so the first edge at 10 ms is recorded. A pressed
    // button reads as a high level on its pin: RA8 for button 3 and RC0 for button 1.
    for (Button b : {Button::B1, Button::B3}) hh.dev.trace_pin(button_pin(b));
    fs::path out = scratch("inputs");
    Outcome o = run_stand_in("wait 10ms; press 3 for 50ms; hold 1; wait 20ms; release 1; press 3; power-cut; wait 10ms; "
                             "power-on; wait 1ms; save-flash sub/flash.bin",
                             {}, 60 * kClockHz, &hh, out);
    ASSERT_EQ(o.result.status, kPassed) << o.result.message;
    std::vector<std::tuple<Cycle, std::string, bool>> seen;
    for (const PinEvent& e : hh.dev.pin_trace()) seen.emplace_back(e.at, pin_name(e.pin), e.level);
    // A press keeps the script waiting until the button is up again, while hold returns at once.
    // Button 3 is down from 10 to 60 ms, button 1 from 60 to 80 ms, and the second press of button
    // 3 takes the default 100 ms, from 80 to 180 ms. The cut, the pause of 10 ms and the last 1 ms
    // bring the clock to 191 ms.
    const std::vector<std::tuple<Cycle, std::string, bool>> want = {
        {from_ms(10), "RA8", true}, {from_ms(60), "RA8", false}, {from_ms(60), "RC0", true},
        {from_ms(80), "RC0", false}, {from_ms(80), "RA8", true}, {from_ms(180), "RA8", false},
    };
    // More events than listed may follow, so the comparison covers the first ones. The size has to
    // be asserted, as the loop indexes seen by the length of want.
    ASSERT_GE(seen.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(std::get<0>(seen[i]), std::get<0>(want[i])) << i;
        EXPECT_EQ(std::get<1>(seen[i]), std::get<1>(want[i])) << i;
        EXPECT_EQ(std::get<2>(seen[i]), std::get<2>(want[i])) << i;
    }
    EXPECT_EQ(hh.dev.now(), from_ms(191));
    EXPECT_NE(o.report.find("\"resets\": {\"power-on\": 1, \"software\": 0, \"watchdog\": 0, \"power-cut\": 1}"),
              std::string::npos)
        << o.report;
    // The path in save-flash is relative to the output folder, and the command makes the folder
    // "sub" itself. The file is a plain copy of program flash, so it can be compared byte by byte
    // with the device.
    std::ifstream f(out / "sub/flash.bin", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(bytes.size(), kFlashSize);
    EXPECT_EQ(bytes, std::string(hh.dev.bus().flash.begin(), hh.dev.bus().flash.end()));
}

TEST(ScriptRun, CardsComeFromTheLoaderAndTheSlotMustBeEmpty) {
    struct Blank : Card {
        // The card answers with ones on each bit of the exchange; for 8 bits that is 0xFF. This is
        // enough for tests that look at the slot and do not read data.
        uint32_t exchange(uint32_t, unsigned bits, bool) override { return (1u << bits) - 1; }
    };
    Handheld hh;
    StandInCpu cpu(hh.dev);
    RunOptions o;
    o.out_dir = scratch("cards").string();
    Runner r(hh, cpu, o);
    std::vector<std::string> asked;
    auto a = std::make_shared<Blank>();
    // The loader notes each path it is asked for, which makes caching visible, and hands out the
    // same object for a.img. For other names it returns null and fills in the reason, which
    // prepare() must pass on with the place of the command.
    r.set_card_loader([&](const std::string& path, std::string* why) -> std::shared_ptr<Card> {
        asked.push_back(path);
        if (path == "a.img") return a;
        *why = "no card image " + path;
        return nullptr;
    });
    ParseError err;
    std::string why;
    EXPECT_FALSE(r.prepare(*parse_script("wait 1s; insert", "-e", true, &err), &why));
    EXPECT_EQ(why, "-e:2: insert: no card to put back (name an image file, or give --card or --card-dir)");
    EXPECT_FALSE(r.prepare(*parse_script("insert a.img; remove; insert b.img", "-e", true, &err), &why));
    EXPECT_EQ(why, "-e:3: insert: no card image b.img");

    auto s = parse_script("insert a.img; wait 10ms; remove; insert a.img; wait 10ms; insert a.img", "-e", true, &err);
    ASSERT_TRUE(r.prepare(*s, &why)) << why;
    // The list still has two entries although this script names a.img three times and an earlier
    // one named it too. Cards stay known to the runner from one prepare() to the next, even after
    // a prepare() that failed over b.img.
    EXPECT_EQ(asked, (std::vector<std::string>{"a.img", "b.img"}));  // a file is one card, loaded once
    RunResult res = r.run(*s);
    // An occupied slot is found while the script runs, not in prepare(), which accepted the same
    // script. The sixth command is refused, and the card already in the slot stays there, with its
    // sense line high.
    EXPECT_EQ(res.status, kBadInput);
    EXPECT_EQ(res.message, "-e:6: insert: the slot already holds a card (remove it first)");
    EXPECT_EQ(hh.slot.card(), a.get());
    EXPECT_TRUE(hh.dev.pin({PA, 0}));  // card sense
}

TEST(ScriptRun, ReportOfAKnownRun) {
    fs::path out = scratch("report");
    Handheld hh;
    // Trace: the application starts at 0.7 s, so the check at 1.5 s passes at once and reports the
    // earlier start; the second check passes at the same time. The power cut voids that start, the
    // seventh command waits its 10 ms and fails at 1.51 s, and the last wait is not run. So the
    // device time is 1.51 s and there is one application start.
    Outcome o = run_stand_in("echo start \"x\"; wait 1500ms; expect-app-started within 1s; echo done; "
                             "expect-app-started within 2s; power-cut; expect-app-started within 10ms; wait 1s",
                             from_ms(700), 60 * kClockHz, &hh, out);
    EXPECT_EQ(o.result.status, kFailed);
    const char* want[] = {
        "\"result\": \"failed\"",
        "\"exit_status\": 1",
        "\"cpu\": \"stand-in\"",
        "\"device_time_s\": 1.510000",
        "\"resets\": {\"power-on\": 0, \"software\": 0, \"watchdog\": 0, \"power-cut\": 1}",
        "\"app_started_s\": 0.700000",
        "\"app_starts\": 1",
        "{\"where\": \"-e:3\", \"command\": \"expect-app-started within 1s\", \"result\": \"passed\", \"at_s\": 1.500000, "
        "\"detail\": \"started at 0.700s\"}",
        "{\"where\": \"-e:7\", \"command\": \"expect-app-started within 10ms\", \"result\": \"failed\", \"at_s\": 1.510000",
        "\"log\": [{\"at_s\": 0.000000, \"text\": \"start \\\"x\\\"\"}, {\"at_s\": 1.500000, \"text\": \"done\"}]",
        "\"unmodelled\": {\"reads\": 0, \"writes\": 0, \"addresses\": []}",
        "\"misuse\": []",
        "\"watchdog_largest_gap_s\": 0.000",
    };
    for (const char* w : want) EXPECT_NE(o.report.find(w), std::string::npos) << w << "\n" << o.report;
}

// --- the command itself ---

namespace {

const std::string kTool = PLOVER_BUILD_DIR "/bin/plover-sim";

using ToolRun = ProcessRun;

using namespace std::chrono_literals;

// The arguments are passed as a list, with the program first, so texts with quotes, blanks and
// semicolons reach the command without a further layer of escaping.
ToolRun run_tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
}

// One GET on 127.0.0.1:port, HTTP/1.0: the whole answer, or "" when nobody answers.
std::string http_get(int port, const std::string& path) {
    // HTTP/1.0 without keep-alive has the server close the connection after its answer, so reading
    // until recv() gives 0 collects the whole of it, headers included. The socket is closed
    // whether or not the connection came about, which matters because the caller polls up to a
    // hundred times.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        // MSG_NOSIGNAL turns a connection closed by the other side into an error return. Without
        // it, the write would raise SIGPIPE and end the test process.
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
            char b[4096];
            for (ssize_t n; (n = recv(fd, b, sizeof b, 0)) > 0;) out.append(b, size_t(n));
        }
    }
    close(fd);
    return out;
}

std::string slurp(const fs::path& p) {
    // A file that cannot be opened gives an empty string, so a missing output shows up as a failed
    // comparison in the caller.
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
}

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary);
    f << bytes;
}

// Program flash erased but for the checksum word of the application region, which matches
// (every byte 0xFF counts -1).
std::string flash_with_good_sum() {
    std::string flash(kFlashSize, '\xFF');
    // The region from 0x8000 up to the checksum word has 0x37FFC = 229,372 bytes, each adding -1,
    // so the sum is -229,372, or 0xFFFC8004 in 32 bits. It is stored with the low byte first, as
    // 04 80 FC FF at 0x3FFFC.
    uint32_t sum = uint32_t(-int32_t(0x40000 - 0x8000 - 4));
    for (int i = 0; i < 4; i++) flash[0x3FFFC + i] = char(sum >> (8 * i));
    return flash;
}

uint32_t png_width(const fs::path& p) {
    std::string b = slurp(p);
    // In a PNG the width is the big-endian word at byte 16, after the signature and the header
    // chunk's length and type. A missing, short or foreign file gives 0, which no caller expects
    // as a width. The bytes go through uint8_t because a signed char above 0x7F would spread its
    // sign over the upper bits.
    if (b.size() < 24 || b.compare(1, 3, "PNG") != 0) return 0;
    return uint32_t(uint8_t(b[16])) << 24 | uint32_t(uint8_t(b[17])) << 16 | uint32_t(uint8_t(b[18])) << 8 |
           uint8_t(b[19]);
}

}  // namespace

TEST(PloverSimCommand, BadUsageAndBadInputExitWithTwo) {
    fs::path dir = scratch("usage");
    write_file(dir / "short.bin", std::string(1000, '\xFF'));
    write_file(dir / "tiny.img", std::string(100, '\0'));
    write_file(dir / "bad.plover", "wait 1s\npress 9\n");
    fs::create_directories(dir / "adir");
    write_file(dir / "big.img", "x");
    fs::resize_file(dir / "big.img", (2ull << 30) + 512);  // sparse: one sector more than a standard card holds
    const std::string too_big = "big.img: a standard-capacity (sdsc) card holds at most 2 GB";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The message is a fragment of the output, and each row must end with kBadInput. The size
    // limit for standard cards is tried on three routes, the --card option, an insert command in a
    // script and serve, because a card image can enter by each of them.
    const Case cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"--card-kind", "sdxc", "-e", "wait 1s"}, "--card-kind"},
        {{"--card", (dir / "big.img").string(), "--card-kind", "sdsc", "-e", "wait 1s"}, too_big},
        {{"--card-kind", "sdsc", "-e", "insert " + (dir / "big.img").string()}, too_big},
        {{"serve", "--card", (dir / "big.img").string(), "--card-kind", "sdsc"}, too_big},
        {{"--cpu", "arm", "-e", "wait 1s"}, "--cpu"},
        {{"--time-limit", "ten", "-e", "wait 1s"}, "--time-limit: \"ten\" is not a duration"},
        {{"--time-limit", "0s", "-e", "wait 1s"}, "--time-limit"},
        {{"-e", "wait 1s; jump 3"}, "-e:2: unknown command \"jump\""},
        {{(dir / "bad.plover").string()}, "bad.plover:2: press: \"9\" is not a button"},
        {{(dir / "missing.plover").string()}, "cannot read"},
        {{(dir / "adir").string()}, "is a folder"},
        {{(dir / "bad.plover").string(), "-e", "wait 1s"}, "excludes"},
        {{"--flash", (dir / "short.bin").string(), "-e", "wait 1s"}, "holds 1000 bytes; program flash is 262144 bytes"},
        {{"--flash", (dir / "adir").string(), "-e", "wait 1s"}, "is a folder"},
        {{"--card", (dir / "none.img").string(), "-e", "wait 1s"}, "--card:"},
        {{"--card", (dir / "tiny.img").string(), "-e", "wait 1s"}, "tiny.img: too small: 100 bytes"},
        {{"--card", (dir / "adir").string(), "-e", "wait 1s"}, "adir"},
        {{"-e", "insert " + (dir / "tiny.img").string()}, "too small"},
        {{"--card", "a.img", "--card-dir", dir.string(), "-e", "wait 1s"}, "excludes"},
        {{"--card-dir", (dir / "nothere").string(), "-e", "wait 1s"}, "nothere"},
        {{"--cpu", "mips", "--image", (dir / "none.hex").string(), "-e", "wait 1s"}, "none.hex"},
        {{"--out", (dir / "short.bin").string(), "-e", "wait 1s"}, "--out"},
        {{"serve", "--port", "70000"}, "--port: 0 to 65535"},
        {{"serve", "--speed", "1000"}, "--speed: 0.01 to 100"},
        {{"serve", "--cpu", "mips", "--image", (dir / "none.hex").string()}, "none.hex"},
        {{"serve", "--flash", (dir / "short.bin").string()}, "holds 1000 bytes"},
        {{"serve", "--card", (dir / "tiny.img").string()}, "--card: card image " + (dir / "tiny.img").string() + ": too small"},
        {{"serve", "-e", "wait 1s"}, "-e"},
        {{"--card-dir", dir.string(), "serve"}, "--card-dir is an option of a run, not of serve"},
    };
    for (const Case& c : cases) {
        ToolRun r = run_tool(c.args);
        std::string cmd;
        for (auto& a : c.args) cmd += a + " ";
        EXPECT_EQ(r.status, kBadInput) << cmd << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << cmd << "\n" << r.out;
    }
    // A run with --flash writes the file back at its end, so a rejected file could be overwritten
    // with a full-sized one. Its length still being 1000 bytes shows that the refusal came before
    // that.
    EXPECT_EQ(slurp(dir / "short.bin").size(), 1000u) << "a rejected flash file is left as it was";
    ToolRun help = run_tool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--time-limit"), std::string::npos);
    EXPECT_NE(help.out.find("--card-kind"), std::string::npos);
}

TEST(PloverSimCommand, ScriptsOnTheNativeFirmware) {
    struct Case {
        const char* script;
        int status;
        std::vector<const char*> output;
    };
    const Case cases[] = {
        {"expect-text \"Press for\" within 1s at 0 104 color white; expect-text \"Bootloader\" at 0 113", kPassed, {}},
        {"expect-no-text \"WARNING!\"; expect-text \"WARNING!\" within 3s at 0 0 color red; "
         "expect-text \"BOOTLOADER\" color yellow; expect-app-started within 10ms",
         kFailed,
         {"-e:4: expect-app-started within 10ms", "the application had not started", "\"WARNING!\""}},
        {"hold 1; expect-text \"Tavik's Quillmate\" within 1s; expect-text \"INSERT CARD\" color yellow; release 1; "
         "press 3; expect-text \"WARNING!\" within 1s",
         kPassed,
         {}},
        {"expect-text \"Nope\" within 200ms", kFailed,
         {"-e:1: expect-text \"Nope\" within 200ms", "\"Nope\" was not on the screen by 0.200s", "(0,104) white \"Press for\""}},
        {"wait 3s; expect-no-text \"WARNING!\"", kFailed, {"\"WARNING!\" is on the screen at 3.000s"}},
        {"expect-text \"Press for\" color red within 300ms", kFailed, {"not on the screen"}},
        {"wait 500ms; power-cut; wait 100ms; expect-no-text \"Press for\"; power-on; expect-text \"Press for\" within 1s",
         kPassed,
         {"power-cut 1"}},
        // Held from power-on the power button does nothing; pressed anew for a second it powers down.
        {"hold power; wait 1.5s; release power; wait 100ms; expect-no-text \"Awaiting Powerdown\"; press power for 1.2s; "
         "expect-text \"Awaiting Powerdown\" within 1s color blue at 0 64",
         kPassed,
         {}},
        {"echo hello there; wait 10ms", kPassed, {"hello there"}},
    };
    for (const Case& c : cases) {
        // The folder is emptied for each case, so the report.json and failure.png found below
        // belong to this run and not to the one before it.
        fs::path out = scratch("native");
        ToolRun r = run_tool({"--cpu", "native", "--out", out.string(), "--time-limit", "20s", "-e", c.script});
        EXPECT_EQ(r.status, c.status) << c.script << "\n" << r.out;
        for (const char* o : c.output) EXPECT_NE(r.out.find(o), std::string::npos) << c.script << ": " << o << "\n" << r.out;
        EXPECT_TRUE(fs::exists(out / "report.json")) << c.script;
        // A failed run leaves a picture of the panel at that moment, in its real width of 128
        // pixels.
        if (c.status == kFailed) EXPECT_EQ(png_width(out / "failure.png"), 128u) << c.script;
    }
    // The limit counts device time, not the time of the host. The wait asks for 2 s, so the run
    // stops at 0.5 s and ends with the status of the time limit, not with that of a failed
    // expectation.
    ToolRun r = run_tool({"--cpu", "native", "--out", scratch("limit").string(), "--time-limit", "500ms", "-e", "wait 2s"});
    EXPECT_EQ(r.status, kTimeLimit) << r.out;
    EXPECT_NE(r.out.find("the time limit of 0.500s ran out"), std::string::npos) << r.out;
}

// `plover-sim serve`: it listens on the port it prints, its API shows the running device, and
// SIGTERM stops it cleanly with the flash saved.
TEST(PloverSimCommand, ServeRunsTheDeviceForTheBrowserUntilStopped) {
    fs::path dir = scratch("serve");
    fs::path flash = dir / "device.bin";
    // Port 0 lets the system pick a free port, so tests that run side by side do not collide; the
    // number in use has to be read from the output.
    Process serve({kTool, "serve", "--cpu", "native", "--port", "0", "--flash", flash.string()});
    ASSERT_TRUE(serve.started());
    const std::string at = "plover-sim serve: the hand-held is at http://127.0.0.1:";
    // The awaited text follows the address on the line, so once it is there the whole port number
    // has been printed. Reading after the address alone could catch half a number.
    ASSERT_TRUE(serve.wait_output(" (Ctrl-C", 20s)) << serve.output();
    int port = std::atoi(serve.output().c_str() + serve.output().find(at) + at.size());
    ASSERT_GT(port, 0) << serve.output();
    std::string state;
    // The warning takes device time to appear, so the state is polled about every 100 ms, at most
    // 100 times. The loop leaves with the last answer either way, and the check below then prints
    // it on failure.
    for (int i = 0; i < 100 && state.find("WARNING!") == std::string::npos; i++) {
        state = http_get(port, "/api/state");
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(state.find("\"lines\":[\"WARNING!\""), std::string::npos) << state;
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait_for_exit(30s), 0) << serve.output();
    EXPECT_EQ(slurp(flash), std::string(kFlashSize, '\xFF')) << "a new device's flash, saved at the stop";
}

// A run loads only the libraries it uses (each costs milliseconds at every start): never the
// web server's (HTTP, TLS), and Unicorn's shared library only for the mips backend, and only
// where Unicorn is not linked into the program (the build without the fast path). `serve` is
// handed over to plover-sim-serve beside it, and fails with a message without it.
TEST(PloverSimCommand, ARunLoadsOnlyTheLibrariesItUses) {
    ProcessOptions trace;
    trace.env["LD_TRACE_LOADED_OBJECTS"] = "1";  // the dynamic loader lists what it loads, and stops
    ToolRun run = run_process({kTool}, trace);
    ToolRun server = run_process({PLOVER_BUILD_DIR "/bin/plover-sim-serve"}, trace);
    // Finding libc.so proves that the loader's listing works. Without this control, empty output
    // would satisfy the checks below that a library is absent; the same libraries are also looked
    // for in the server's listing, which shows that the names are spelt right.
    ASSERT_NE(run.out.find("libc.so"), std::string::npos) << run.out;
    for (const char* lib : {"libcpp-httplib", "libssl", "libcrypto"}) {
        EXPECT_EQ(run.out.find(lib), std::string::npos) << lib << "\n" << run.out;
        EXPECT_NE(server.out.find(lib), std::string::npos) << lib << "\n" << server.out;
    }
    fs::path dir = scratch("libraries");
    ProcessOptions files;
    // Unlike the listing above, this trace comes from a real run, so it includes libraries opened
    // after the start. That is needed for Unicorn, which is loaded when the mips backend asks for
    // it.
    files.env["LD_DEBUG"] = "files";  // every library loaded, at the start or later
    for (const char* cpu : {"native", "mips"}) {
        ToolRun r = run_process({kTool, "--cpu", cpu, "--out", (dir / cpu).string(), "-e", "wait 10ms"}, files);
        EXPECT_EQ(r.status, kPassed) << r.out;
        EXPECT_NE(r.out.find("libc.so"), std::string::npos) << r.out;
        bool loads_unicorn = cpu == std::string("mips") && !PLOVER_UNICORN_FASTPATH;
        EXPECT_EQ(r.out.find("libunicorn") != std::string::npos, loads_unicorn) << cpu << "\n" << r.out;
    }
    // The emulator linked into the program keeps its functions to itself: libpng's and zlib's
    // calls of crc32 reach zlib's own.
    ProcessOptions bindings;
    // With immediate binding the loader resolves the functions at the start, so the trace shows
    // who gets crc32 even though --help may not call it. With lazy binding the lines could be
    // missing.
    bindings.env["LD_BIND_NOW"] = "1";
    bindings.env["LD_DEBUG"] = "bindings";
    ToolRun bound = run_process({kTool, "--help"}, bindings);
    int crc32_bindings = 0;
    std::istringstream lines(bound.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("normal symbol `crc32'") == std::string::npos) continue;
        crc32_bindings++;
        // A binding line names the file that needs the symbol first and the file that provides it
        // after " to ". The search for libz.so starts there, so a line in which libz.so is just
        // the one asking does not pass. The count checked after the loop makes sure that there was
        // a line to judge.
        size_t to = line.find(" to /");
        EXPECT_TRUE(to != std::string::npos && line.find("libz.so", to) != std::string::npos) << line;
    }
    EXPECT_GE(crc32_bindings, 1) << bound.out;
    // The copy stands alone in its folder, without plover-sim-serve beside it, so the hand-over
    // must fail with a message that names the path it tried.
    fs::copy_file(kTool, dir / "plover-sim");
    ToolRun alone = run_process({(dir / "plover-sim").string(), "serve", "--cpu", "native", "--port", "0"});
    EXPECT_EQ(alone.status, kFailed) << alone.out;
    EXPECT_NE(alone.out.find("plover-sim: serve: cannot start the web server"), std::string::npos) << alone.out;
    EXPECT_NE(alone.out.find((dir / "plover-sim-serve").string() + ": No such file"), std::string::npos) << alone.out;
}

TEST(PloverSimCommand, FlashFileCarriesTheDeviceFromRunToRun) {
    fs::path dir = scratch("flash");
    fs::path flash = dir / "device.bin";
    // A new device: no application, the warning; the file is made at the end.
    ToolRun r = run_tool({"--cpu", "native", "--out", (dir / "a").string(), "--flash", flash.string(), "-e",
                          "expect-text \"WARNING!\" within 3s"});
    EXPECT_EQ(r.status, kPassed) << r.out;
    // A flash file that does not exist yet stands for a new device, with each byte erased to 0xFF.
    // The firmware warns about the missing application and writes nothing, so the file made at the
    // end is still blank.
    EXPECT_EQ(slurp(flash), std::string(kFlashSize, '\xFF'));
    // A device whose application region checks out starts the application.
    write_file(flash, flash_with_good_sum());
    r = run_tool({"--cpu", "native", "--out", (dir / "b").string(), "--flash", flash.string(), "-e",
                  "expect-app-started within 3s; expect-text \"Starting\"; save-flash copy.bin"});
    EXPECT_EQ(r.status, kPassed) << r.out;
    // Starting an application must leave the flash alone, so both the file carried between runs
    // and the copy saved in the middle of the run equal the image that was put in.
    EXPECT_EQ(slurp(flash), flash_with_good_sum());
    EXPECT_EQ(slurp(dir / "b" / "copy.bin"), flash_with_good_sum());
    std::string report = slurp(dir / "b" / "report.json");
    EXPECT_NE(report.find("\"app_started_s\": 1."), std::string::npos) << report;
}

TEST(PloverSimCommand, ReportScreenshotsAndContactSheet) {
    fs::path out = scratch("report");
    ToolRun r = run_tool({"--cpu", "native", "--out", out.string(), "-e",
                          "wait 300ms; screenshot shots/prompt.png; expect-text \"WARNING!\" within 3s; wait 100ms"});
    ASSERT_EQ(r.status, kPassed) << r.out;
    EXPECT_EQ(png_width(out / "shots/prompt.png"), 128u);
    // One screenshot command writes two files: the panel at its own size and an enlarged one whose
    // name gets "@4x" before the extension, 4 times 128 = 512 pixels wide.
    EXPECT_EQ(png_width(out / "shots/prompt@4x.png"), 512u);
    EXPECT_GT(png_width(out / "screens.png"), 256u);
    std::string report = slurp(out / "report.json");
    for (const char* w : {"\"result\": \"passed\"", "\"cpu\": \"native\"", "\"text\": \"Press for\"",
                          "\"text\": \"WARNING!\"", "\"color\": \"red\"", "\"watchdog_largest_gap_s\": 0.0",
                          "\"app_started_s\": null", "\"result\": \"passed\", \"at_s\": 1.",
                          "\"resets\": {\"power-on\": 0, \"software\": 0, \"watchdog\": 0, \"power-cut\": 0}"})
        EXPECT_NE(report.find(w), std::string::npos) << w << "\n" << report;
    // The summary names the screens with their times.
    EXPECT_NE(r.out.find("screens: 2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(0,0) red \"WARNING!\""), std::string::npos) << r.out;
}

// --- screens drawn by the firmware's console, read back by the runner ---

namespace {

// Draws screen texts through the firmware's console at set device times.
struct ConsoleCpu : Backend {
    // The firmware object is built before the body runs, because inithardware() and oled_init()
    // work on the device through it. The set-up itself takes device time, so a draw dated early in
    // the run happens as soon as the set-up is over.
    ConsoleCpu(Device& d, std::vector<std::pair<Cycle, const char*>> draws) : dev(d), fw(d), draws(std::move(draws)) {
        inithardware();
        oled_init();
    }
    const char* name() const override { return "console"; }
    void run_until(Cycle t) override {
        dev.set_pause_at(t);
        while (dev.now() < std::min(t, dev.pause_at())) {
            // At most one draw is made per round. dispstring() itself lets device time pass, so
            // the time noted afterwards is when the text was complete, and the next draw may
            // already be due by then.
            if (next < draws.size() && dev.now() >= draws[next].first) {
                dispstring(draws[next++].second);
                drawn.push_back(dev.now());
            }
            Cycle end = std::min(t, dev.pause_at());
            // The step ends at the next draw or at the end of the request. A draw that is already
            // due would give a step of zero, so the target is at least one cycle ahead and the
            // loop moves on.
            Cycle until = next < draws.size() ? std::min(end, std::max(draws[next].first, dev.now() + 1)) : end;
            dev.cpu_write(0xBF800008, 1, 4);
            dev.advance(std::min(until - dev.now(), from_ms(1)));
        }
        dev.set_pause_at(kNever);
    }
    Device& dev;
    DirectFirmware fw;
    std::vector<std::pair<Cycle, const char*>> draws;
    std::vector<Cycle> drawn;  // when each draw was complete
    size_t next = 0;
};

}  // namespace

TEST(ScriptRun, ReadsScreensTheConsoleDraws) {
    Handheld hh;
    // The texts carry console control bytes; 0x0C clears the panel, as the last draw and its empty
    // screen show. The literal after \x03 is split because a hex escape takes as many hex digits
    // as follow, and the B of BOOTLOADER would become part of it.
    ConsoleCpu cpu(hh.dev, {{from_ms(10), "\x80\xAF\x0B\x0BPress for\nBootloader "},
                            {from_ms(300), "\x0C\x01WARNING!\x07\nApp code bad Checksum"},
                            {from_ms(301), "\x80\xAF\x03" "BOOTLOADER        TRY\x07"},
                            {from_ms(600), "\x0C"}});
    fs::path out = scratch("console");
    RunOptions o;
    o.out_dir = out.string();
    Runner r(hh, cpu, o);
    ParseError err;
    auto s = parse_script("expect-text \"Press for\" within 100ms at 0 104 color white; expect-no-text \"WARNING!\"; "
                          "expect-text \"WARNING!\" within 1s color red at 0 0; expect-text \"TRY\" color yellow; "
                          "screenshot w.png; wait 500ms; expect-text \"Bootloader\" within 10ms",
                          "-e", true, &err);
    ASSERT_TRUE(s) << err.message();
    RunResult res = r.run(*s);
    EXPECT_EQ(res.status, kFailed);
    EXPECT_NE(res.message.find("-e:7: expect-text \"Bootloader\" within 10ms\n  \"Bootloader\" was not on the screen by"),
              std::string::npos)
        << res.message;
    EXPECT_NE(res.message.find("(no text)"), std::string::npos) << res.message;
    // Four draws give three screens. The second draw takes longer than the 1 ms to the third, so
    // both run together without the text holding still in between; they are one screen, dated by
    // drawn[2]. The clear at 600 ms is the third screen, and it is what the last expectation finds
    // instead of "Bootloader".
    ASSERT_EQ(r.screens().size(), 3u);
    // Each screen is dated by the first sample that shows it: within a sample period of its drawing.
    ASSERT_EQ(cpu.drawn.size(), 4u);
    EXPECT_NEAR(to_seconds(r.screens()[0].at), to_seconds(cpu.drawn[0]), 0.006);
    EXPECT_EQ(r.screens()[0].lines.front().text, "Press for");
    EXPECT_NEAR(to_seconds(r.screens()[1].at), to_seconds(cpu.drawn[2]), 0.006);
    EXPECT_EQ(r.screens()[1].lines.front().text, "WARNING!");
    EXPECT_EQ(r.screens()[1].lines.front().fg, 0xF800);
    EXPECT_TRUE(r.screens()[2].lines.empty());
    std::string why;
    ASSERT_TRUE(r.write_outputs(res, &why)) << why;
    EXPECT_EQ(png_width(out / "w.png"), 128u);
    EXPECT_EQ(png_width(out / "w@4x.png"), 512u);
    EXPECT_EQ(png_width(out / "failure.png"), 128u);
    // With fewer than four tiles the sheet is just as wide as they need: 12 + 3 * 268 = 816
    // pixels.
    EXPECT_EQ(png_width(out / "screens.png"), 12u + 3 * (256 + 12));
    std::string report = slurp(out / "report.json");
    EXPECT_NE(report.find("{\"x\": 0, \"y\": 0, \"fg\": \"0xF800\", \"bg\": \"0x0000\", \"color\": \"red\", \"text\": \"WARNING!\"}"),
              std::string::npos)
        << report;
}

namespace {

// A small application: the configuration words with the App ID first, 32 bytes at the entry.
std::string small_app_hex() {
    // The file is Intel HEX. Type 4 records set the upper half of the address, so the
    // configuration bytes go to 0x1FC00BF0 and the code to 0x1D009000, which is offset 0x9000 of
    // program flash. The code bytes follow i * 7 + 1, so they start with 1, 8, 15; the test below
    // looks for the first two in the saved flash.
    std::vector<uint8_t> config = {0x48, 0x42, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
    std::vector<uint8_t> code(32);
    for (size_t i = 0; i < code.size(); i++) code[i] = uint8_t(i * 7 + 1);
    return hexgen::record(4, 0, {0x1F, 0xC0}) + hexgen::record(0, 0x0BF0, config) + hexgen::record(4, 0, {0x1D, 0x00}) +
           hexgen::record(0, 0x9000, code) + hexgen::record(1, 0, {});
}

}  // namespace

TEST(PloverSimCommand, ProgramsAnApplicationFromACardFolderAndKeepsItInFlash) {
    fs::path dir = scratch("program");
    fs::create_directories(dir / "card");
    write_file(dir / "card" / "APP.HEX", small_app_hex());
    fs::path flash = dir / "device.bin";
    ToolRun r = run_tool({"--cpu", "native", "--out", (dir / "a").string(), "--flash", flash.string(), "--card-dir",
                          (dir / "card").string(), "-e",
                          "hold 1; expect-text \"Tavik's Quillmate\" within 1s; release 1; "
                          "expect-text \"01 .HEX file\" within 2s; expect-text \"APP\" at 0 16 color black; press 4; expect-text \"App code ID OK\" within 2s; "
                          "press 1; expect-text \"Erasing\" within 1s; expect-app-started within 10s; "
                          "expect-text \"Starting\"; remove; wait 100ms"});
    ASSERT_EQ(r.status, kPassed) << r.out;
    // The region from 0x8000 to 0x40000 is 229,376 bytes, or 224 pages of 1 KiB, and it is erased
    // as a whole however small the application is. The 32 bytes of code take a single row.
    EXPECT_NE(r.out.find("flash operations: page-erase 224, row 1, word 1, misuses 0"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(dir / "a" / "card.img"));
    std::string saved = slurp(flash);
    ASSERT_EQ(saved.size(), kFlashSize);
    EXPECT_EQ(uint8_t(saved[0x9000]), 1);
    EXPECT_EQ(uint8_t(saved[0x9001]), 8);
    // The next run boots the application it left, with no card.
    r = run_tool({"--cpu", "native", "--out", (dir / "b").string(), "--flash", flash.string(), "-e",
                  "expect-app-started within 3s"});
    EXPECT_EQ(r.status, kPassed) << r.out;
    EXPECT_NE(r.out.find("flash operations: page-erase 0, row 0, word 0"), std::string::npos) << r.out;
}

// A card image is mapped, not read: a sparse 32 GiB card is in the slot at once, the device lists
// its file, and the file is left as it was.
TEST(PloverSimCommand, ACardOfAnySizeIsReadOnlyWhereTheDeviceLooks) {
    fs::path dir = scratch("bigcard");
    sim::CardImageSpec spec;
    spec.fat_bits = 32;
    spec.size_bytes = 32ull << 30;
    spec.partition_type = 0x0C;
    std::string hex = small_app_hex();
    spec.entries.push_back(sim::CardEntry::file("APP.HEX", {hex.begin(), hex.end()}, std::string("2017-11-08 12:34")));
    fs::path card = dir / "big.img";
    std::string err;
    ASSERT_TRUE(sim::write_card_image(spec, card.string(), &err)) << err;
    // Two things are compared: the space in use, which st_blocks gives in units of 512 bytes, and
    // the time of the last change. Writing into a hole of the sparse file would raise the first,
    // and other writes would move the second.
    auto on_disk = [&] {
        struct stat st {};
        stat(card.c_str(), &st);
        return std::pair<uint64_t, int64_t>(uint64_t(st.st_blocks) * 512, st.st_mtim.tv_sec);
    };
    auto before = on_disk();
    EXPECT_LT(before.first, 64ull << 20) << "the image is sparse";
    ToolRun r = run_tool({"--cpu", "native", "--out", (dir / "out").string(), "--card", card.string(), "-e",
                          "hold 1; expect-text \"APP\" within 3s at 0 16; expect-text \"08\" at 58 16; expect-text \"12:34\""});
    EXPECT_EQ(r.status, kPassed) << r.out;
    EXPECT_NE(r.out.find("card in the slot: high capacity (sdhc), 34359738368 bytes"), std::string::npos) << r.out;
    EXPECT_EQ(fs::file_size(card), 32ull << 30);
    EXPECT_EQ(on_disk(), before) << "the run never writes the image";
    // The folder is removed right away instead of at the exit of the process, so the image, which
    // is 32 GiB by its length, does not linger while the other tests run.
    fs::remove_all(dir);
}

// A card image of a few MB is a standard-capacity card unless told otherwise, as a real one.
TEST(PloverSimCommand, TheCardKindIsTheImageSizesOrAsAsked) {
    fs::path dir = scratch("cardkind");
    fs::create_directories(dir / "card");
    write_file(dir / "card" / "APP.HEX", small_app_hex());
    // The same small folder is used in each case, so the option alone decides. Leaving it out and
    // asking for sdsc must give the same kind, and the firmware has to list the file with both
    // kinds of card.
    struct Case {
        std::vector<std::string> kind;
        const char* says;
    } cases[] = {
        {{}, "card in the slot: standard capacity (sdsc)"},
        {{"--card-kind", "sdsc"}, "card in the slot: standard capacity (sdsc)"},
        {{"--card-kind", "sdhc"}, "card in the slot: high capacity (sdhc)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--cpu", "native", "--out", (dir / "out").string(), "--card-dir",
                                         (dir / "card").string(), "-e", "hold 1; expect-text \"APP\" within 3s at 0 16"};
        args.insert(args.end(), c.kind.begin(), c.kind.end());
        ToolRun r = run_tool(args);
        EXPECT_EQ(r.status, kPassed) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
}

// --- expectations as events ---

namespace {

struct ConsoleRun {
    RunResult result;
    std::vector<Expectation> expectations;
    std::string report, junit;
};

// Runs a script against screens the console draws at set times.
ConsoleRun run_console(std::vector<std::pair<Cycle, const char*>> draws, const std::string& script,
                       const fs::path& out = scratch("console_events")) {
    // The device, CPU and runner live just as long as this call, so the caller gets copies of the
    // expectations and the finished report texts.
    Handheld hh;
    ConsoleCpu cpu(hh.dev, std::move(draws));
    RunOptions o;
    o.out_dir = out.string();
    o.time_limit = 20 * kClockHz;
    Runner r(hh, cpu, o);
    ParseError err;
    auto s = parse_script(script, "-e", true, &err);
    EXPECT_TRUE(s) << script << ": " << err.message();
    if (!s) return {};
    std::string why;
    EXPECT_TRUE(r.prepare(*s, &why)) << why;
    // The order inside the braces matters and is guaranteed: initialisers in a braced list are
    // evaluated from left to right, so the script has run before the expectations are read.
    ConsoleRun c{r.run(*s), r.expectations(), "", ""};
    c.report = r.report_json(c.result);
    c.junit = r.junit_xml(c.result, "-e");
    return c;
}

}  // namespace

TEST(ScriptEvents, TextsAreSeenHoweverBrieflyTheyShow) {
    // "Flash" is on the panel for about a millisecond: drawn at 400 ms, the clear begins at 401 ms
    // (the console's set-up takes the first 70 ms).
    const std::vector<std::pair<Cycle, const char*>> draws = {
        {from_ms(200), "\x0C" "Press for "},
        {from_ms(400), "Flash"},
        {from_ms(401), "\x0C" "Sum=000B4A06"},
        {from_ms(600), "\x0C\x01WARNING!"},
    };
    // Some rows turn on the moment a line runs. After "wait 500ms" the text "Flash" has come and
    // gone and does not count. fail-on-text stays in force for the rest of the script, yet the row
    // that ends with "Sum=" passes, as the script is over soon after 401 ms and the warning comes
    // at 600 ms. Set when the warning is already up, at 700 ms, it fails at once.
    struct Case {
        const char* script;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"expect-text \"Flash\" within 1s", kPassed, ""},
        {"expect-text \"Never\" within 1s", kFailed, "\"Never\" was not on the screen by 1.000s"},
        {"wait 500ms; expect-text \"Flash\" within 1s", kFailed, "was not on the screen"},  // shown before the line
        {"expect-text /Sum=[0-9A-F]{8}$/ within 1s", kPassed, ""},
        {"expect-text /^Press (for|to)/ within 1s at 0 0", kPassed, ""},
        {"expect-text /Sum=[0-9A-F]{9}/ within 1s", kFailed, "/Sum=[0-9A-F]{9}/ was not on the screen"},
        // Zero and capital O are one glyph: the digits plover-hex prints match either way.
        {"expect-text \"000B4A06\" within 1s; expect-text \"OOOB4A06\"; expect-text /=O{3}B/", kPassed, ""},
        {"fail-on-text \"WARNING!\"; wait 2s", kFailed, "\"WARNING!\" appeared on the screen at 0.6"},
        {"fail-on-text /WARN/ color red; expect-text \"Sum=\" within 1s", kPassed, ""},  // left before it shows
        {"wait 700ms; fail-on-text \"WARNING!\"", kFailed, "\"WARNING!\" is on the screen"},
        {"fail-on-text \"Flash\"; wait 1s", kFailed, "\"Flash\" appeared"},
    };
    for (const Case& c : cases) {
        ConsoleRun r = run_console(draws, c.script);
        EXPECT_EQ(r.result.status, c.status) << c.script << "\n" << r.result.message;
        EXPECT_NE(r.result.message.find(c.message), std::string::npos) << c.script << "\n" << r.result.message;
    }
    // The run goes on the moment the text shows, not at a later look.
    ConsoleRun r = run_console(draws, "expect-text \"Flash\" within 1s");
    ASSERT_EQ(r.expectations.size(), 1u);
    // The pass is dated within the first millisecond after the draw begins. A check at fixed
    // intervals would give a later time, or would miss the text.
    EXPECT_GE(to_seconds(r.expectations[0].at), 0.400);
    EXPECT_LT(to_seconds(r.expectations[0].at), 0.401);
}

TEST(ScriptEvents, ScreensAreComparedWithAPictureTakenEarlier) {
    const std::vector<std::pair<Cycle, const char*>> draws = {
        {from_ms(10), "\x0C" "Press for"},
        {from_ms(500), "\x80\x40" "Changed"},
    };
    fs::path out = scratch("expect_screen");
    // The second command takes the reference and the third finds it in the same output folder,
    // where it equals the unchanged panel. After the wait the clock is at 600 ms, the panel was
    // redrawn at 500 ms, and the fifth command gives up 100 ms later, hence 0.700 s in the
    // message. The difference is saved as a picture named after the reference.
    ConsoleRun r = run_console(draws, "wait 100ms; screenshot ref.png; expect-screen ref.png within 10ms; wait 500ms; "
                                      "expect-screen ref.png within 100ms", out);
    EXPECT_EQ(r.result.status, kFailed) << r.result.message;
    ASSERT_EQ(r.expectations.size(), 2u);
    EXPECT_EQ(r.expectations[0].result, "passed") << r.expectations[0].detail;
    EXPECT_NE(r.result.message.find("-e:5: expect-screen ref.png within 100ms\n  the screen did not equal ref.png by 0.700s: "
                                    "the first differing pixel is at "),
              std::string::npos)
        << r.result.message;
    EXPECT_NE(r.result.message.find("ref-diff.png"), std::string::npos) << r.result.message;
    EXPECT_EQ(png_width(out / "ref-diff.png"), 128u);
    // The picture from an earlier run, given by its path.
    r = run_console(draws, "wait 100ms; expect-screen " + (out / "ref@4x.png").string());
    EXPECT_EQ(r.result.status, kPassed) << r.result.message;
    ParseError err;
    EXPECT_FALSE(parse_script("expect-screen ref.bmp", "t", false, &err));
    Handheld hh;
    StandInCpu cpu(hh.dev);
    Runner runner(hh, cpu, RunOptions{});
    std::string why;
    // The two errors are found at different stages: a wrong extension when the script is parsed, a
    // missing file in prepare(). Either way the run does not start.
    EXPECT_FALSE(runner.prepare(*parse_script("expect-screen nowhere.png", "t", false, &err), &why));
    EXPECT_NE(why.find("t:1: expect-screen: no picture nowhere.png"), std::string::npos) << why;
}

TEST(ScriptEvents, JUnitReportHasOneCaseForEachExpectation) {
    const std::vector<std::pair<Cycle, const char*>> draws = {{from_ms(10), "\x0C" "Press for"}};
    // The script stops at the second command, so the third expectation is not judged. It still
    // appears in the report, as skipped and with time 0, so the number of cases stays the same
    // whether a run fails early or not. Quotes in the script and the messages must be escaped to
    // keep the XML well formed.
    ConsoleRun r = run_console(draws, "expect-text \"Press for\" within 1s; expect-text \"Nope\" within 50ms; "
                                      "expect-text \"Later\"");
    EXPECT_EQ(r.result.status, kFailed);
    for (const char* w : {"<testsuite name=\"-e\" tests=\"3\" failures=\"1\" errors=\"0\" skipped=\"1\"",
                          "<testcase classname=\"-e\" name=\"-e:1: expect-text &quot;Press for&quot; within 1s\"",
                          "<failure message=\"&quot;Nope&quot; was not on the screen by ",
                          "the screen showed:\n(0,0) white &quot;Press for&quot;\n</failure>",
                          "name=\"-e:3: expect-text &quot;Later&quot;\" time=\"0.000000\">\n      <skipped"})
        EXPECT_NE(r.junit.find(w), std::string::npos) << w << "\n" << r.junit;
}

TEST(ScriptEvents, TwoPressesAreTwoAndResetsAreListed) {
    Handheld hh;
    hh.dev.trace_pin(button_pin(Button::B3));
    // The second press of the same button waits until it has been up for 20 ms; without the gap,
    // the two would merge into one long press on the pin. The release at 220 ms changes nothing,
    // as the button is already up, and the last press again starts 20 ms later, at 240 ms. It ends
    // at 270 ms, so after the wait the cut and the power-on both fall at 1.27 s.
    Outcome o = run_stand_in("press 3; press 3; release 3; press 3 for 30ms; wait 1s; power-cut; power-on; "
                             "expect-reset power-cut within 0s; expect-reset power-on; expect-reset watchdog within 10ms",
                             {}, 60 * kClockHz, &hh);
    EXPECT_EQ(o.result.status, kFailed) << o.result.message;
    EXPECT_NE(o.result.message.find("no watchdog reset by"), std::string::npos) << o.result.message;
    std::vector<std::pair<Cycle, bool>> seen;
    for (const PinEvent& e : hh.dev.pin_trace()) seen.emplace_back(e.at, e.level);
    const std::vector<std::pair<Cycle, bool>> want = {
        {0, true}, {from_ms(100), false}, {from_ms(120), true}, {from_ms(220), false},  // up 20 ms in between
        {from_ms(240), true}, {from_ms(270), false},
    };
    ASSERT_GE(seen.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(seen[i], want[i]) << i;
    EXPECT_NE(o.report.find("\"reset_list\": [{\"at_s\": 1.270000, \"cause\": \"power-cut\", \"detail\": \"\"}, "
                            "{\"at_s\": 1.270000, \"cause\": \"power-on\", \"detail\": \"\"}]"),
              std::string::npos)
        << o.report;
}

TEST(PloverSimCommand, WritesOnlyUnderOut) {
    fs::path out = scratch("paths");
    for (const char* script : {"screenshot ../x.png", "save-flash a/../../x.bin", "wait 10ms; screenshot /tmp/x.png"}) {
        ToolRun r = run_tool({"--cpu", "native", "--out", out.string(), "-e", script});
        EXPECT_EQ(r.status, kBadInput) << script << "\n" << r.out;
        EXPECT_NE(r.out.find("is not a path under --out"), std::string::npos) << script << "\n" << r.out;
    }
    // The first script would have put its picture here, one level above the output folder. The
    // path in the run that follows has dots too but stays inside, and it comes down to a/f.bin.
    EXPECT_FALSE(fs::exists(out.parent_path() / "x.png"));
    ToolRun r = run_tool({"--cpu", "native", "--out", out.string(), "-e", "save-flash a/./b/../f.bin"});
    EXPECT_EQ(r.status, kPassed) << r.out;
    EXPECT_TRUE(fs::exists(out / "a" / "f.bin"));
}

namespace {

// Program flash with an application whose code is `words` at the entry and a checksum that
// matches, so that the bootloader starts it at once.
std::string flash_with_app(const std::vector<uint32_t>& words) {
    std::string flash(kFlashSize, '\xFF');
    for (size_t i = 0; i < words.size(); i++)
        for (int k = 0; k < 4; k++) flash[0x9000 + 4 * i + size_t(k)] = char(words[i] >> (8 * k));
    uint32_t sum = 0;
    for (size_t a = 0x8000; a < 0x3FFFC; a++) sum += uint32_t(int32_t(int8_t(flash[a])));
    for (int i = 0; i < 4; i++) flash[0x3FFFC + size_t(i)] = char(sum >> (8 * i));
    return flash;
}

}  // namespace

// An application that faults at its first instruction: it is seen started, "Starting" is seen,
// and the reset that follows names the exception with its addresses.
TEST(PloverSimCommand, AFaultingApplicationIsStartedThenResetByItsException) {
    fs::path dir = scratch("fault");
    fs::path flash = dir / "device.bin";
    // Loading a word from address 1 breaks the rule that words lie at multiples of 4, so the first
    // instruction faults. The flash is not changed by that, so the bootloader starts the same
    // application again after the reset, which is what the last expectation waits for.
    write_file(flash, flash_with_app({0x8C080001, 0x00000000}));  // lw $t0, 1($zero)
    ToolRun r = run_tool({"--cpu", "mips", "--out", (dir / "out").string(), "--flash", flash.string(), "--elf",
                          PLOVER_BUILD_DIR "/firmware/plover.elf", "--junit", (dir / "junit.xml").string(), "-e",
                          "expect-text \"Starting\" within 5s; expect-app-started within 1s; "
                          "expect-reset exception within 1s; expect-app-started within 5s"});
    EXPECT_EQ(r.status, kPassed) << r.out;
    EXPECT_NE(r.out.find("reset: exception: address error on load or fetch (AdEL) at EPC 0x9D009000, "
                         "BadVAddr 0x00000001, instruction 0x8C080001"),
              std::string::npos)
        << r.out;
    std::string report = slurp(dir / "out" / "report.json");
    EXPECT_NE(report.find("\"cause\": \"exception\", \"detail\": \"address error on load or fetch (AdEL)"), std::string::npos)
        << report;
    EXPECT_NE(slurp(dir / "junit.xml").find("tests=\"4\" failures=\"0\""), std::string::npos);
}

TEST(ElfSymbolsTest, NamesCodeAddressesByFunctionAndOffset) {
    ElfSymbols syms;
    std::string why;
    ASSERT_TRUE(syms.load(PLOVER_BUILD_DIR "/firmware/plover.elf", &why)) << why;
    EXPECT_EQ(syms.name(0x9D009000), "");  // the application's entry: not the bootloader's code
    // A failed load returns false with a reason and keeps the symbols of the good file, since the
    // names asked for below still come from the first load.
    EXPECT_FALSE(syms.load(PLOVER_BUILD_DIR "/firmware/plover.hex", &why));
    EXPECT_NE(why.find("not an ELF file"), std::string::npos) << why;
    // Every function's start and its inside are named, KSEG0 and KSEG1 alike.
    std::string name = syms.name(0x9D000180);
    EXPECT_FALSE(name.empty());
    // 0x9D000180 and 0xBD000184 are the cached and the uncached view of the same flash, 4 bytes
    // apart. The comparison needs the first address to be the start of a function, so that its
    // name has no "+offset"; the second must then begin with that name.
    std::string inside = syms.name(0xBD000184);
    EXPECT_EQ(inside.substr(0, name.size()), name.substr(0, name.find('+')));
}

// Every command answers --version and --help, and a command line it cannot take with its usage
// and exit status 2.
TEST(Commands, AnswerVersionHelpAndBadUsageAlike) {
    for (const char* c : {"plover-sim", "plover-hex", "plover-card", "plover-app", "plover-bench", "plover-campaign", "plover-board-demo",
                          "plover-mips-bench", "plover_fs_bench"}) {
        std::string tool = PLOVER_BUILD_DIR "/bin/" + std::string(c);
        ProcessRun v = run_process({tool, "--version"});
        EXPECT_EQ(v.status, 0) << c << "\n" << v.out;
        EXPECT_EQ(v.out.rfind(std::string(c) + " (plover) ", 0), 0u) << c << "\n" << v.out;
        ProcessRun h = run_process({tool, "--help"});
        EXPECT_EQ(h.status, 0) << c << "\n" << h.out;
        // Leaving out the first letter lets both "Usage" and "usage" match. The version check
        // above uses rfind with position 0, which is true just when the output starts with the
        // name of the command.
        EXPECT_NE(h.out.find("sage"), std::string::npos) << c << "\n" << h.out;
        ProcessRun bad = run_process({tool, "--no-such-option"});
        EXPECT_EQ(bad.status, 2) << c << "\n" << bad.out;
        EXPECT_NE(bad.out.find("sage"), std::string::npos) << c << "\n" << bad.out;
    }
    ProcessRun sub = run_process({PLOVER_BUILD_DIR "/bin/plover-hex", "sum"});
    EXPECT_EQ(sub.status, 2) << sub.out;
    EXPECT_NE(sub.out.find("FILE"), std::string::npos) << sub.out;
}

// The firmware sees both presses: the highlight moves from the first file to the third.
TEST(PloverSimCommand, TwoPressesInARowAreTwoPressesOnTheDevice) {
    fs::path dir = scratch("presses");
    fs::create_directories(dir / "card");
    // The list has one row per file, 12 pixels apart from y 16: A at 16, B at 28, C at 40. The
    // highlighted row is drawn black on white, so "C" in black at 40 means that both presses moved
    // the highlight. If the two merged into one, it would stop at B and the expectation would
    // fail.
    for (const char* n : {"A.HEX", "B.HEX", "C.HEX"}) write_file(dir / "card" / n, small_app_hex());
    ToolRun r = run_tool({"--cpu", "native", "--out", (dir / "out").string(), "--card-dir", (dir / "card").string(), "-e",
                          "hold 1; expect-text \"03 .HEX file\" within 3s; release 1; wait 100ms; press 2; press 2; "
                          "expect-text \"C\" at 0 40 color black within 200ms"});
    EXPECT_EQ(r.status, kPassed) << r.out;
}

// A load of the largest application there is: hundreds of progress screens, one tile of the
// contact sheet for them, and the run passes with its report, on both backends.
TEST(PloverSimCommand, AMaximumSizeLoadPassesWithItsReportOnBothBackends) {
    fs::path dir = scratch("maxload");
    fs::create_directories(dir / "card");
    // The image fills the application region up to the checksum word, 229,372 bytes. Its contents
    // come from a simple generator with a fixed start value, so they vary like real code but are
    // the same in each run and for both backends; the unsigned product wraps at 32 bits, which is
    // well defined.
    hexgen::Bytes image(0x40000 - 0x8000 - 4);
    uint32_t x = 1;
    for (auto& b : image) b = uint8_t((x = x * 1664525u + 1013904223u) >> 24);
    write_file(dir / "card" / "BIG.HEX", hexgen::app_file(image));
    for (const char* cpu : {"mips", "native"}) {
        fs::path out = dir / cpu;
        ToolRun r = run_tool({"--cpu", cpu, "--out", out.string(), "--card-dir", (dir / "card").string(), "-e",
                              "hold 1; expect-text \"BIG\" within 5s; release 1; press 4; "
                              "expect-text \"App code ID OK\" within 10s; press 1; expect-text \"Done. Sum=\" within 60s"});
        EXPECT_EQ(r.status, kPassed) << cpu << "\n" << r.out;
        EXPECT_NE(r.out.find("more that differ only in their numbers"), std::string::npos) << cpu << "\n" << r.out;
        // The firmware asks nothing of the chip or the parts that they would refuse.
        EXPECT_NE(r.out.find("misused hardware: none"), std::string::npos) << cpu << "\n" << r.out;
        std::string report = slurp(out / "report.json");
        EXPECT_NE(report.find("\"result\": \"passed\""), std::string::npos) << cpu;
        // The sheet reaches its full width of four columns, 1084 pixels, and stays there however
        // many progress screens the load produced, since they fold into one tile.
        uint32_t w = png_width(out / "screens.png");
        EXPECT_EQ(w, 12u + 4 * (256 + 12)) << cpu;
    }
}

namespace {

// Writes lines to UART2 at set times and, on request, makes a software reset after a CPU
// exception it reports, as the mips backend does.
struct SerialCpu : Backend {
    SerialCpu(Device& d, std::vector<std::pair<Cycle, std::string>> out) : dev(d), fw(d), out(std::move(out)) {
        inithardware();
    }
    const char* name() const override { return "serial"; }
    void run_until(Cycle t) override {
        dev.set_pause_at(t);
        while (dev.now() < std::min(t, dev.pause_at())) {
            // The reset flag is taken and its answer ignored: this CPU keeps no state that depends
            // on a boot, and its lines and its fault are bound to device time.
            dev.take_reset();
            if (next < out.size() && dev.now() >= out[next].first) {
                for (char c : out[next].second) dev.cpu_write(0xBF806220, uint8_t(c), 4);  // U2TXREG
                next++;
            }
            if (fault_at && dev.now() >= *fault_at) {
                // The exception is stored before the reset is made, so last_exception() already
                // has it when the runner looks for the cause of that software reset. Clearing
                // fault_at makes the fault happen once; otherwise each further round would reset
                // the device again.
                fault = CpuException{dev.now(), 4, 0x9D009004, 0x00000001, 0x8C080001};
                fault_at.reset();
                dev.reset(ResetCause::Software);
            }
            dev.cpu_write(0xBF800008, 1, 4);
            dev.advance(std::min(std::min(t, dev.pause_at()) - dev.now(), from_ms(1)));
        }
        dev.set_pause_at(kNever);
    }
    std::optional<CpuException> last_exception() const override { return fault; }
    Device& dev;
    DirectFirmware fw;
    std::vector<std::pair<Cycle, std::string>> out;
    size_t next = 0;
    std::optional<Cycle> fault_at;
    std::optional<CpuException> fault;
};

// A run of `script` on the serial stand-in, its UART's bytes into out/serial.txt.
struct SerialRun {
    SerialRun(Handheld& hh, Backend& cpu, const fs::path& out, std::function<std::string(uint32_t)> symbolize = {})
        : runner(hh, cpu, options(out, std::move(symbolize))) {}
    // The function is static because it is called while the runner member is being built, before
    // the object is complete. The serial bytes go to a file and not to standard output, so that
    // the test can compare them.
    static RunOptions options(const fs::path& out, std::function<std::string(uint32_t)> symbolize) {
        RunOptions o;
        o.out_dir = out.string();
        o.serial_file = (out / "serial.txt").string();
        o.serial_to_stdout = false;
        o.symbolize = std::move(symbolize);
        return o;
    }
    RunResult operator()(const std::string& text) {
        ParseError err;
        script = parse_script(text, "-e", true, &err);
        EXPECT_TRUE(script) << err.message();
        std::string why;
        // If parsing or preparing fails, the script is not run: the failure is noted and a default
        // result returned, and the checks of the caller then fail in turn.
        if (!script || !runner.prepare(*script, &why)) {
            ADD_FAILURE() << why;
            return {};
        }
        return runner.run(*script);
    }
    Runner runner;
    std::optional<Script> script;
};

}  // namespace

TEST(ScriptRun, SerialLinesAndExceptionResetsReachTheReport) {
    Handheld hh;
    Cycle t0 = hh.dev.now();
    // The pieces test how lines are put together: "half" and " a line" are written 100 ms apart
    // and must come out as one line, and "no end" has no newline. The list drops line ends,
    // carriage returns included, while the file keeps the bytes as sent.
    SerialCpu cpu(hh.dev, {{t0 + from_ms(100), "demo: started\r\nhalf"}, {t0 + from_ms(200), " a line\n"},
                           {t0 + from_ms(230), "no end"}});
    cpu.fault_at = t0 + from_ms(250);
    fs::path out = scratch("serial");
    SerialRun run(hh, cpu, out, [](uint32_t a) { return a == 0x9D009004 ? std::string("main+0x4") : std::string(); });
    Runner& r = run.runner;
    // A software reset that follows a CPU exception is logged as "exception" and not also as
    // "software". So the first expectation passes at 250 ms, and the last one, which starts 100 ms
    // later, runs out of its 10 ms.
    RunResult res = run("expect-reset exception within 1s; wait 100ms; expect-reset software within 10ms");
    EXPECT_EQ(res.status, kFailed) << res.message;  // the only reset was the exception's
    ASSERT_EQ(r.serial().size(), 3u);
    EXPECT_EQ(r.serial()[0].text, "demo: started");
    EXPECT_EQ(r.serial()[1].text, "half a line");
    EXPECT_EQ(r.serial()[2].text, "no end");  // the end of the run ends the line
    ASSERT_EQ(r.reset_log().size(), 1u);
    EXPECT_EQ(r.reset_log()[0].cause, "exception");
    EXPECT_EQ(r.reset_log()[0].detail,
              "address error on load or fetch (AdEL) at EPC 0x9D009004 (main+0x4), BadVAddr 0x00000001, instruction 0x8C080001");
    std::string report = r.report_json(res);
    EXPECT_NE(report.find("\"serial\": [{\"at_s\": 0.100"), std::string::npos) << report;
    EXPECT_EQ(slurp(out / "serial.txt"), "demo: started\r\nhalf a line\nno end");
}

// A chatty application cannot make the report grow without end: the report keeps the first lines
// and counts the rest, a line without an end is cut into pieces, and the raw file keeps every byte.
TEST(ScriptRun, SerialOutputIsBoundedInTheReport) {
    Handheld hh;
    Cycle t0 = hh.dev.now();
    std::string lines;
    // The numbers follow from the two limits. The long line of two full lengths and 10 characters
    // becomes three pieces, which take three of the kept places. Together with the five lines
    // beyond the limit, 3 + 5 = 8 lines are left out.
    for (size_t i = 0; i < Runner::kSerialLinesKept + 5; i++) lines += "line " + std::to_string(i) + "\n";
    std::string endless(Runner::kSerialLineLength * 2 + 10, 'x');
    SerialCpu cpu(hh.dev, {{t0 + from_ms(10), endless + "\n"}, {t0 + from_ms(20), lines}});
    fs::path out = scratch("serial-bounded");
    SerialRun run(hh, cpu, out);
    Runner& r = run.runner;
    RunResult res = run("wait 100ms");
    ASSERT_EQ(r.serial().size(), Runner::kSerialLinesKept);
    EXPECT_EQ(r.serial()[0].text, std::string(Runner::kSerialLineLength, 'x'));
    EXPECT_EQ(r.serial()[1].text, std::string(Runner::kSerialLineLength, 'x'));
    EXPECT_EQ(r.serial()[2].text, std::string(10, 'x'));
    EXPECT_EQ(r.serial()[3].text, "line 0");
    EXPECT_EQ(r.serial_left_out(), 3u + 5u) << "the three pieces took three of the kept lines";
    EXPECT_NE(r.report_json(res).find("\"serial_left_out\": 8,"), std::string::npos);
    // The limits apply to the report alone. The file must hold the long line in one piece, without
    // breaks where the report cut it, followed by the lines that were counted as left out.
    EXPECT_EQ(slurp(out / "serial.txt"), endless + "\n" + lines);
}
