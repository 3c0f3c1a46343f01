// Scripts of the hand-held: what a person does to it and what they expect to see, one command
// per line, in device time. The parser checks every command fully (names, durations, numbers,
// colours, files named) before anything runs, so a bad script fails at once with its line.
//
//   wait D
//   press B [for D]          B is 1..5 or power; down for D (default 100ms), then up
//   hold B / release B
//   insert [FILE] / remove   the card slot; without FILE the card given on the command line
//   expect-text "TEXT" | /REGEX/ [within D] [at X Y] [color NAME]
//   expect-no-text "TEXT" | /REGEX/ [at X Y] [color NAME]
//   fail-on-text "TEXT" | /REGEX/ [at X Y] [color NAME]
//   expect-app-started [within D]
//   expect-screen FILE.png [within D]
//   expect-reset CAUSE [within D]   CAUSE is power-on, software, watchdog, exception or power-cut
//   screenshot FILE.png / save-flash FILE
//   power-cut / power-on
//   flash-fault KIND [op N] [bits MASK]   KIND wrerr, lvderr or unprogrammed; the N-th flash
//                            operation from now (default 1, the next) fails that way
//   echo TEXT
//
// `#` outside quotes starts a comment. Inside quotes, \" and \\ stand for " and \.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "core/scheduler.h"
#include "parts/buttons.h"

namespace sim::script {

enum class Op {
    Wait,
    Press,
    Hold,
    Release,
    Insert,
    Remove,
    ExpectText,
    ExpectNoText,
    ExpectAppStarted,
    ExpectScreen,
    ExpectReset,
    FailOnText,
    Screenshot,
    SaveFlash,
    PowerCut,
    PowerOn,
    FlashFault,
    Echo,
};
const char* op_name(Op op);
// Whether the command is judged (and has a line in the report's expectations).
bool is_expectation(Op op);

// The causes a reset is reported with: a software reset that follows a CPU exception is an
// exception; the power coming back is power-on.
inline constexpr const char* kResetCauses = "power-on, software, watchdog, exception or power-cut";
bool is_reset_cause(std::string_view s);

inline constexpr Cycle kDefaultPress = from_ms(100);
inline constexpr Cycle kDefaultWithin = from_ms(5000);

struct Command {
    Op op = Op::Wait;
    std::string where;   // "demo.plover:12" or "-e:3", for messages
    std::string source;  // the command as written, without its comment
    Cycle duration = 0;  // wait, press ... for, expect-* ... within
    Button button = Button::B1;
    std::string text;  // expected text or pattern, file name (empty: insert the default card), echo text, cause
    bool pattern = false;  // text is an extended regular expression (written /REGEX/)
    std::optional<int> x, y;
    std::optional<uint16_t> color;
    std::shared_ptr<const std::regex> regex;  // compiled from text when pattern is set
    uint32_t number = 0;  // flash-fault: which operation from now, 1 the next
    uint32_t mask = 0;    // flash-fault unprogrammed: the bits of each word left as they were
};

struct Script {
    std::vector<Command> commands;
};

struct ParseError {
    std::string where;
    std::string reason;
    std::string message() const { return where + ": " + reason; }
};

// `origin` names the script in messages ("demo.plover", or "-e"). With `inline_text`, ';' outside
// quotes also separates commands and each command is numbered by its place rather than its line.
std::optional<Script> parse_script(std::string_view text, std::string_view origin, bool inline_text,
                                   ParseError* error);

// Colour names white, red, green, yellow, blue, black, or RGB565 as hex ("F800", "0xF800").
std::optional<uint16_t> parse_color(std::string_view s);
// "red" for the colours of the console, else "0xF81F".
std::string color_name(uint16_t c);

}  // namespace sim::script
