// Reading text off the panel's picture: 6x8 cells matched against the console's own font at
// every pixel position (cells are not bound to a grid), gathered into runs.
//
// A cell is a glyph when its 48 pixels take exactly two colours arranged as the glyph's bitmap:
// the set pixels its foreground, the others its background. A run is a row of glyph cells 6 px
// apart on the same y with the same colours; blank cells of the run's background between two of
// its glyphs are spaces of the run, blank cells after its last glyph are not part of it. Where
// runs overlap (a window shifted against real text can look like a glyph: ';' seen 4 px higher
// is '.', '-' seen 3 px higher is '_'), the run with more glyphs wins, then the one with more
// foreground pixels; between single glyphs then one with other text on its line, then the lower.
// Underscores alone with background under them therefore read as '-' 3 px lower: the picture
// cannot tell them apart.
//
// Digit zero and capital O share one bitmap. Such a cell reads '0' next to a digit, 'O' next to
// a letter beyond A-F, '0' in a word of hex characters only (neighbours are the nearest glyphs of
// the word, past other such cells). find_text takes '0' and 'O' as equal.
#pragma once
#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parts/panel.h"

namespace sim {

struct TextRun {
    int x = 0, y = 0;         // top-left pixel of the first cell
    uint16_t fg = 0, bg = 0;  // RGB565
    std::string text;
    bool operator==(const TextRun&) const = default;
};

// Every run on the picture, sorted by y, then x.
std::vector<TextRun> read_text(const Picture& pic);

// Reads the same picture again and again as it changes, looking again only at the cells that
// cover a changed row: the runs are those read_text would give.
class TextReader {
public:
    TextReader();
    ~TextReader();
    TextReader(const TextReader&) = delete;
    TextReader& operator=(const TextReader&) = delete;
    // `changed`: the rows (y) that may differ from the picture of the last call; every row on
    // the first call. *differs (when given): whether any of them did.
    const std::vector<TextRun>& read(const Picture& pic, const std::bitset<128>& changed, bool* differs = nullptr);
    // The runs of the last read.
    const std::vector<TextRun>& runs() const { return runs_; }

private:
    struct State;
    std::unique_ptr<State> s_;
    std::vector<TextRun> runs_;
};

struct TextMatch {
    int x, y;  // top-left pixel of the first cell of the text
    uint16_t fg, bg;
};

// The first occurrence of text inside one run (in the order of read_text).
std::optional<TextMatch> find_text(const Picture& pic, std::string_view text);

}  // namespace sim
