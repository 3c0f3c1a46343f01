#include "text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <unordered_map>

#include "display/display.h"

namespace sim {
namespace {

constexpr int kW = 128, kCellW = 6, kCellH = 8, kLastX = kW - kCellW, kLastY = kW - kCellH;
constexpr uint64_t kCellMask = (uint64_t(1) << 48) - 1;
constexpr char kZeroOrO = '\x01';  // the bitmap shared by '0' and 'O'

// Bit r * 6 + c of a cell mask is the pixel in row r, column c.
uint64_t glyph_mask(const uint8_t rows[8]) {
    uint64_t m = 0;
    for (int r = 0; r < kCellH; r++)
        for (int c = 0; c < kCellW; c++)
            if (rows[r] & (0x80 >> c)) m |= uint64_t(1) << (r * kCellW + c);
    return m;
}

// Mask of the set pixels -> character, for every glyph but the space.
const std::unordered_map<uint64_t, char>& glyph_table() {
    static const std::unordered_map<uint64_t, char> table = [] {
        std::unordered_map<uint64_t, char> t;
        for (int code = 33; code < 127; code++) {
            uint64_t m = glyph_mask(FONT6x8[code - 32]);
            auto [it, fresh] = t.emplace(m, char(code));
            if (!fresh) it->second = kZeroOrO;
        }
        return t;
    }();
    return table;
}

struct Cell {
    char ch = 0;  // 0: no glyph here
    uint16_t fg = 0, bg = 0;
};

struct Scan {
    const Picture& pic;
    // Distinct colours (1, 2, or 3 for "more") of the 6 pixels from (x, y) rightwards.
    std::array<uint8_t, kW * kW> segcolours{};
    std::array<Cell, kW * kW> cells{};

    uint16_t px(int x, int y) const { return pic[size_t(y) * kW + size_t(x)]; }

    void classify_segments() {
        for (int y = 0; y < kW; y++)
            for (int x = 0; x <= kLastX; x++) {
                uint16_t a = px(x, y), b = a;
                uint8_t n = 1;
                for (int i = 1; i < kCellW && n < 3; i++) {
                    uint16_t v = px(x + i, y);
                    if (v == a || (n == 2 && v == b)) continue;
                    if (n == 1) {
                        b = v;
                        n = 2;
                    } else {
                        n = 3;
                    }
                }
                segcolours[size_t(y) * kW + size_t(x)] = n;
            }
    }

    // The glyph of the cell at (x, y), if its pixels are one.
    Cell match(int x, int y) const {
        uint16_t a = px(x, y), b = a;
        bool two = false;
        uint64_t mask = 0;  // pixels of colour a
        for (int r = 0; r < kCellH; r++)
            for (int c = 0; c < kCellW; c++) {
                uint16_t v = px(x + c, y + r);
                if (v == a) {
                    mask |= uint64_t(1) << (r * kCellW + c);
                } else if (!two) {
                    b = v;
                    two = true;
                } else if (v != b) {
                    return {};
                }
            }
        if (!two) return {};
        auto& table = glyph_table();
        if (auto it = table.find(mask); it != table.end()) return {it->second, a, b};
        if (auto it = table.find(~mask & kCellMask); it != table.end()) return {it->second, b, a};
        return {};
    }

    // Cheap filter first: every row of the cell at most two colours, at least one row two.
    void find_cells() {
        for (int x = 0; x <= kLastX; x++) {
            int many = 0, mixed = 0;  // rows y..y+7 with more than two / exactly two colours
            for (int y = 0; y < kW; y++) {
                uint8_t n = segcolours[size_t(y) * kW + size_t(x)];
                many += n == 3;
                mixed += n == 2;
                if (y >= kCellH) {
                    uint8_t old = segcolours[size_t(y - kCellH) * kW + size_t(x)];
                    many -= old == 3;
                    mixed -= old == 2;
                }
                int top = y - (kCellH - 1);
                if (top < 0 || many > 0 || mixed == 0) continue;
                cells[size_t(top) * kW + size_t(x)] = match(x, top);
            }
        }
    }

    const Cell& cell(int x, int y) const { return cells[size_t(y) * kW + size_t(x)]; }

    bool blank(int x, int y, uint16_t colour) const {
        for (int r = 0; r < kCellH; r++)
            if (segcolours[size_t(y + r) * kW + size_t(x)] != 1 || px(x, y + r) != colour) return false;
        return true;
    }
};

struct Candidate {
    TextRun run;
    int glyphs;
};

std::vector<Candidate> gather_runs(const Scan& s) {
    std::vector<Candidate> out;
    std::vector<bool> taken(size_t(kW) * kW, false);
    for (int y = 0; y <= kLastY; y++)
        for (int x = 0; x <= kLastX; x++) {
            const Cell& first = s.cell(x, y);
            if (!first.ch || taken[size_t(y) * kW + size_t(x)]) continue;
            Candidate c{{x, y, first.fg, first.bg, std::string(1, first.ch)}, 1};
            int spaces = 0;
            for (int p = x + kCellW; p <= kLastX; p += kCellW) {
                const Cell& next = s.cell(p, y);
                if (next.ch && next.fg == first.fg && next.bg == first.bg) {
                    c.run.text.append(size_t(spaces), ' ');
                    c.run.text += next.ch;
                    spaces = 0;
                    c.glyphs++;
                    taken[size_t(y) * kW + size_t(p)] = true;
                } else if (s.blank(p, y, first.bg)) {
                    spaces++;
                } else {
                    break;
                }
            }
            out.push_back(std::move(c));
        }
    return out;
}

// Gives each shared zero/O cell its reading from its neighbours in the word.
void settle_zero_or_o(std::string& t) {
    auto kind = [&](size_t i, int step) -> char {
        for (long j = long(i) + step; j >= 0 && j < long(t.size()); j += step) {
            unsigned char ch = static_cast<unsigned char>(t[size_t(j)]);
            if (ch == ' ') return 0;
            if (ch == kZeroOrO) continue;
            if (std::isdigit(ch)) return 'd';
            if (std::isalpha(ch)) return 'a';
            return 0;
        }
        return 0;
    };
    std::string read = t;
    for (size_t i = 0; i < t.size(); i++) {
        if (t[i] != kZeroOrO) continue;
        char left = kind(i, -1), right = kind(i, +1);
        bool letter = (left == 'a' || right == 'a') && left != 'd' && right != 'd';
        read[i] = letter ? 'O' : '0';
    }
    t = std::move(read);
}

bool overlaps(const TextRun& a, size_t alen, const TextRun& b, size_t blen) {
    int aw = int(alen) * kCellW, bw = int(blen) * kCellW;
    return a.x < b.x + bw && b.x < a.x + aw && a.y < b.y + kCellH && b.y < a.y + kCellH;
}

}  // namespace

std::vector<TextRun> read_text(const Picture& pic) {
    std::unique_ptr<Scan> scan(new Scan{pic, {}, {}});
    scan->classify_segments();
    scan->find_cells();
    std::vector<Candidate> cands = gather_runs(*scan);

    // Longest runs first; among runs of one glyph, those on a line that already has text.
    std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
        if (a.glyphs != b.glyphs) return a.glyphs > b.glyphs;
        return false;
    });
    std::vector<TextRun> kept;
    std::vector<bool> used(cands.size(), false);
    auto accept_if_free = [&](size_t i) {
        for (auto& k : kept)
            if (overlaps(k, k.text.size(), cands[i].run, cands[i].run.text.size())) return;
        kept.push_back(cands[i].run);
    };
    size_t i = 0;
    for (; i < cands.size() && cands[i].glyphs > 1; i++) accept_if_free(i);
    size_t singles = i;
    for (size_t j = singles; j < cands.size(); j++) {
        bool on_line = std::any_of(kept.begin(), kept.end(), [&](const TextRun& k) { return k.y == cands[j].run.y; });
        if (on_line) {
            used[j] = true;
            accept_if_free(j);
        }
    }
    for (size_t j = singles; j < cands.size(); j++)
        if (!used[j]) accept_if_free(j);

    for (auto& k : kept) settle_zero_or_o(k.text);
    std::sort(kept.begin(), kept.end(), [](const TextRun& a, const TextRun& b) {
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    return kept;
}

std::optional<TextMatch> find_text(const Picture& pic, std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto same = [](char a, char b) {
        auto fold = [](char c) { return c == 'O' ? '0' : c; };
        return fold(a) == fold(b);
    };
    for (const TextRun& r : read_text(pic)) {
        auto it = std::search(r.text.begin(), r.text.end(), text.begin(), text.end(), same);
        if (it != r.text.end()) {
            int offset = int(it - r.text.begin());
            return TextMatch{r.x + offset * kCellW, r.y, r.fg, r.bg};
        }
    }
    return std::nullopt;
}

}  // namespace sim
