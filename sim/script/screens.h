// What the runner reads off the panel: lines of text with position and colour, matching of
// expected text against them, and the log of distinct screens a run went through.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/scheduler.h"
#include "screen/text.h"

namespace sim::script {

// The panel's picture, RGB565, index y*128 + x (the same type as the panel's Picture).
using Frame = std::array<uint16_t, 128 * 128>;

// One run of glyphs on one text line: top-left pixel of its first cell, colours, characters.
using ScreenLine = TextRun;

struct TextQuery {
    std::string text;
    std::optional<int> x, y;         // where its first cell must start
    std::optional<uint16_t> color;   // colour of every character of it other than spaces
    const std::regex* pattern = nullptr;  // instead of text: an extended regular expression
};

struct TextFound {
    int x, y;
    uint16_t fg, bg;
};

// The first place where the lines show the query's text. Runs that follow each other on the
// same line (the next starts right after the last cell of the previous one, cells 6 pixels
// wide) count as one line of text, so a text may span a change of colour. Digit zero and
// capital O are one glyph on the panel, so each stands for the other, in a text and in a
// pattern alike. A pattern matches within one line; its match is where it starts.
std::optional<TextFound> find_in_lines(const std::vector<ScreenLine>& lines, const TextQuery& q);

// The lines as a person reads them: one per line, '(x,y) colour "text"'.
std::string describe_lines(const std::vector<ScreenLine>& lines, const std::string& indent);

struct Screen {
    Cycle at = 0;  // device time it first appeared
    std::vector<ScreenLine> lines;
    // As the screen looked; null for a screen not pictured (beyond kMaxPictures, or within a
    // run). Held apart so that the log of a long run stays small and cheap to grow.
    std::shared_ptr<const Frame> picture;
    // The screens from this one on that differ from it only in their numbers (progress): 1 for
    // a screen alone; 0 for a screen counted in the one that began its run.
    size_t run = 1;
};

// Distinct screens, told apart by their text. A screen counts once its text has stayed the
// same for kStable and differs from the screen before it, so progress figures redrawn every
// few milliseconds, and a screen half wiped by the clear of the next one, do not count. It is
// dated by the moment its text first showed, and pictured as it was once settled. Blank
// screens count after the first screen. A screen that only lacks some lines of the one before
// (the clear code wipes the panel from the top, so the bottom line outlasts the rest for a
// while) is a screen being wiped and does not count either. A screen without text that keeps
// changing counts again, with its new picture, at most once every kTextlessEvery.
//
// Runs of screens that differ only in their numbers (a progress count) are kept as one run:
// only its first screen keeps a picture. At most kMaxPictures screens keep one.
class ScreenLog {
public:
    static constexpr Cycle kStable = from_ms(10);
    static constexpr Cycle kTextlessEvery = from_ms(1000);
    static constexpr size_t kMaxPictures = 64;

    // The panel's picture changed at `now` (or is looked at for the first time).
    void changed(Cycle now, const std::vector<ScreenLine>& lines, const Frame& picture);
    // When the text shown now settles into a screen unless it changes first (kNever: nothing
    // is waiting to settle).
    Cycle deadline() const { return pending_ ? candidate_at_ + kStable : kNever; }
    // Time has passed to `now` with the picture unchanged.
    void settle(Cycle now, const Frame& picture);
    // The end of the run: the screen shown now counts even if it has not settled yet.
    void finish(Cycle now, const std::vector<ScreenLine>& lines, const Frame& picture);
    const std::vector<Screen>& screens() const { return screens_; }

private:
    // What recording the candidate now does: nothing (it repeats the screen before, or shows
    // that screen part wiped), join the run of the screen before, or count as a screen of its
    // own, with a picture while fewer than kMaxPictures have one.
    enum class Verdict { Nothing, JoinsRun, Pictured, Unpictured };
    Verdict verdict(bool textless_again) const;
    size_t run_head() const;  // 1 + the index of the screen that began the latest run (0: none)
    void record(Cycle at, const Frame& picture, bool textless_again);
    std::vector<Screen> screens_;
    std::vector<ScreenLine> candidate_;
    Frame candidate_picture_{};  // the latest picture showing the candidate, while it is pending
    Verdict candidate_verdict_ = Verdict::Nothing;  // what recording the candidate will do
    Cycle candidate_at_ = 0;
    bool seen_ = false;     // a candidate exists
    bool pending_ = false;  // the candidate is not judged yet
    Cycle textless_at_ = 0; // when the latest screen without text was recorded
    size_t pictures_ = 0;
};

// The lines with every number (a run of hex digits holding a decimal digit) replaced by '#':
// equal for two screens that differ only in their numbers.
std::vector<ScreenLine> without_numbers(const std::vector<ScreenLine>& lines);

}  // namespace sim::script
