// What the runner reads off the panel: lines of text with position and colour, matching of
// expected text against them, and the log of distinct screens a run went through.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler.h"

namespace sim::script {

// The panel's picture, RGB565, index y*128 + x (the same type as the panel's Picture).
using Frame = std::array<uint16_t, 128 * 128>;

// One run of glyphs on one text line: top-left pixel of its first cell, colours, characters.
struct ScreenLine {
    int x = 0, y = 0;
    uint16_t fg = 0, bg = 0;
    std::string text;
    bool operator==(const ScreenLine&) const = default;
};

struct TextQuery {
    std::string text;
    std::optional<int> x, y;         // where its first cell must start
    std::optional<uint16_t> color;   // colour of every character of it other than spaces
};

struct TextFound {
    int x, y;
    uint16_t fg, bg;
};

// The first place where the lines show the query's text. Runs that follow each other on the
// same line (the next starts right after the last cell of the previous one, cells 6 pixels
// wide) count as one line of text, so a text may span a change of colour.
std::optional<TextFound> find_in_lines(const std::vector<ScreenLine>& lines, const TextQuery& q);

// The lines as a person reads them: one per line, '(x,y) colour "text"'.
std::string describe_lines(const std::vector<ScreenLine>& lines, const std::string& indent);

struct Screen {
    Cycle at = 0;  // device time it first appeared
    std::vector<ScreenLine> lines;
    Frame picture{};
    bool has_picture = false;
};

// Distinct screens, told apart by their text. The panel is sampled every few milliseconds;
// a text content becomes a screen once it was seen on kStableSamples samples in a row and
// differs from the screen before it (so that progress figures redrawn every few
// milliseconds do not each count as a screen). Blank screens count after the first screen.
class ScreenLog {
public:
    static constexpr int kStableSamples = 3;
    static constexpr size_t kMaxPictures = 1000;  // screens beyond keep their text only

    // One sample; true when it completed a new screen.
    bool sample(Cycle now, const std::vector<ScreenLine>& lines, const Frame& picture);
    const std::vector<Screen>& screens() const { return screens_; }

private:
    std::vector<Screen> screens_;
    std::vector<ScreenLine> candidate_;
    Cycle candidate_at_ = 0;
    int seen_ = 0;
};

}  // namespace sim::script
