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

// A quick "surely not a glyph" test before the table: one bit per hash of every glyph mask and
// of its complement.
constexpr unsigned kFilterBits = 1u << 16;
unsigned filter_hash(uint64_t m) { return unsigned((m * 0x9E3779B97F4A7C15ull) >> 48); }

const std::vector<bool>& glyph_filter() {
    static const std::vector<bool> filter = [] {
        std::vector<bool> f(kFilterBits, false);
        for (auto& [m, ch] : glyph_table()) {
            f[filter_hash(m)] = true;
            f[filter_hash(~m & kCellMask)] = true;
        }
        return f;
    }();
    return filter;
}

uint8_t ink(uint64_t m) {
    uint8_t n = 0;
    for (; m; m &= m - 1) n++;
    return n;
}

struct Cell {
    char ch = 0;  // 0: no glyph here
    uint16_t fg = 0, bg = 0;
    uint8_t ink = 0;  // foreground pixels
};

// The 6 pixels from (x, y) rightwards: their first colour, the other one, how many colours
// (3 for "more than two") and which of them have the first colour (bit c for column c).
struct Segment {
    uint16_t first = 0, other = 0;
    uint8_t colours = 0;
    uint8_t firsts = 0;
};

struct Scan {
    const Picture* pic = nullptr;
    std::array<Segment, kW * kW> segments{};
    std::array<Cell, kW * kW> cells{};

    uint16_t px(int x, int y) const { return (*pic)[size_t(y) * kW + size_t(x)]; }
    const Segment& seg(int x, int y) const { return segments[size_t(y) * kW + size_t(x)]; }

    // The segments of row y that start at x0..x1.
    void classify_row(int y, int x0, int x1) {
        for (int x = x0; x <= x1; x++) {
            Segment sg{px(x, y), px(x, y), 1, 1};
            for (int i = 1; i < kCellW; i++) {
                uint16_t v = px(x + i, y);
                if (v == sg.first) {
                    sg.firsts |= uint8_t(1 << i);
                } else if (sg.colours == 1) {
                    sg.other = v;
                    sg.colours = 2;
                } else if (v != sg.other) {
                    sg.colours = 3;
                    break;
                }
            }
            segments[size_t(y) * kW + size_t(x)] = sg;
        }
    }

    // The glyph of the cell at (x, y), if its pixels are one; built from its eight row segments.
    Cell match(int x, int y) const {
        uint16_t a = seg(x, y).first, b = a;
        bool two = false;
        uint64_t mask = 0;  // pixels of colour a
        for (int r = 0; r < kCellH; r++) {
            const Segment& sg = seg(x, y + r);
            uint64_t row;
            uint16_t other;
            bool has_other = sg.colours == 2;
            if (sg.first == a) {
                row = sg.firsts;
                other = sg.other;
            } else {
                if (has_other && sg.other != a) return {};
                row = has_other ? (~sg.firsts & 0x3Fu) : 0;
                other = sg.first;
                has_other = true;
            }
            if (has_other) {
                if (!two) {
                    b = other;
                    two = true;
                } else if (other != b) {
                    return {};
                }
            }
            mask |= row << (r * kCellW);
        }
        if (!two) return {};
        if (!glyph_filter()[filter_hash(mask)]) return {};
        auto& table = glyph_table();
        if (auto it = table.find(mask); it != table.end()) return {it->second, a, b, ink(mask)};
        if (auto it = table.find(~mask & kCellMask); it != table.end()) return {it->second, b, a, ink(~mask & kCellMask)};
        return {};
    }

    // The cells whose top row is `top` and left column x0..x1. Cheap filter first: every row of
    // the cell at most two colours, at least one row two.
    void find_cells(int top, int x0, int x1) {
        for (int x = x0; x <= x1; x++) {
            bool many = false, mixed = false;
            for (int r = 0; r < kCellH && !many; r++) {
                uint8_t n = seg(x, top + r).colours;
                many = n == 3;
                mixed |= n == 2;
            }
            cells[size_t(top) * kW + size_t(x)] = many || !mixed ? Cell{} : match(x, top);
        }
    }

    const Cell& cell(int x, int y) const { return cells[size_t(y) * kW + size_t(x)]; }

    bool blank(int x, int y, uint16_t colour) const {
        for (int r = 0; r < kCellH; r++)
            if (seg(x, y + r).colours != 1 || seg(x, y + r).first != colour) return false;
        return true;
    }
};

struct Candidate {
    TextRun run;
    int glyphs;
    int ink;
};

// The runs whose first cell's top row is y.
void gather_runs(const Scan& s, int y, std::vector<Candidate>& out) {
    out.clear();
    std::array<bool, kW> taken{};
    for (int x = 0; x <= kLastX; x++) {
        const Cell& first = s.cell(x, y);
        if (!first.ch || taken[size_t(x)]) continue;
        Candidate c{{x, y, first.fg, first.bg, std::string(1, first.ch)}, 1, first.ink};
        int spaces = 0;
        for (int p = x + kCellW; p <= kLastX; p += kCellW) {
            const Cell& next = s.cell(p, y);
            if (next.ch && next.fg == first.fg && next.bg == first.bg) {
                c.run.text.append(size_t(spaces), ' ');
                c.run.text += next.ch;
                spaces = 0;
                c.glyphs++;
                c.ink += next.ink;
                taken[size_t(p)] = true;
            } else if (s.blank(p, y, first.bg)) {
                spaces++;
            } else {
                break;
            }
        }
        out.push_back(std::move(c));
    }
}

// Gives each shared zero/O cell its reading from its nearest neighbours in the word (other
// such cells skipped): a digit makes it '0', a letter beyond A-F 'O'; otherwise a word of hex
// characters only reads '0', one with another letter next to the cell 'O', the rest '0'.
void settle_zero_or_o(std::string& t) {
    auto is_hex = [](unsigned char ch) { return std::isdigit(ch) || (ch >= 'A' && ch <= 'F') || ch == kZeroOrO; };
    auto neighbour = [&](size_t i, int step) -> unsigned char {
        for (long j = long(i) + step; j >= 0 && j < long(t.size()); j += step) {
            unsigned char ch = static_cast<unsigned char>(t[size_t(j)]);
            if (ch == ' ') return 0;
            if (ch != kZeroOrO) return ch;
        }
        return 0;
    };
    std::string read = t;
    for (size_t i = 0; i < t.size(); i++) {
        if (t[i] != kZeroOrO) continue;
        size_t b = i, e = i;
        while (b > 0 && t[b - 1] != ' ') b--;
        while (e < t.size() && t[e] != ' ') e++;
        bool hex_word = true;
        for (size_t j = b; j < e; j++) hex_word &= is_hex(static_cast<unsigned char>(t[j]));
        unsigned char l = neighbour(i, -1), r = neighbour(i, +1);
        auto digit = [](unsigned char ch) { return ch && std::isdigit(ch); };
        auto letter = [](unsigned char ch) { return ch && std::isalpha(ch); };
        auto beyond_hex = [&](unsigned char ch) { return letter(ch) && !(ch >= 'A' && ch <= 'F'); };
        char c;
        if (digit(l) || digit(r))
            c = '0';
        else if (beyond_hex(l) || beyond_hex(r))
            c = 'O';
        else if (hex_word)
            c = '0';
        else if (letter(l) || letter(r))
            c = 'O';
        else
            c = '0';
        read[i] = c;
    }
    t = std::move(read);
}

bool overlaps(const TextRun& a, size_t alen, const TextRun& b, size_t blen) {
    int aw = int(alen) * kCellW, bw = int(blen) * kCellW;
    return a.x < b.x + bw && b.x < a.x + aw && a.y < b.y + kCellH && b.y < a.y + kCellH;
}

}  // namespace

namespace {

std::vector<TextRun> resolve(std::vector<Candidate> cands) {

    // Where runs overlap: more glyphs; then more foreground pixels (a window shifted against a
    // glyph sees part of its ink at most); for single glyphs then one with company on its line;
    // then the lower one ('-' rather than '_' 3 px above it); then the left one.
    std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
        if (a.glyphs != b.glyphs) return a.glyphs > b.glyphs;
        if (a.ink != b.ink) return a.ink > b.ink;
        if (a.run.y != b.run.y) return a.run.y > b.run.y;
        return a.run.x < b.run.x;
    });
    std::vector<TextRun> kept;
    auto accept_if_free = [&](const Candidate& c) {
        for (auto& k : kept)
            if (overlaps(k, k.text.size(), c.run, c.run.text.size())) return;
        kept.push_back(c.run);
    };
    size_t singles = 0;
    for (; singles < cands.size() && cands[singles].glyphs > 1; singles++) accept_if_free(cands[singles]);
    // A single glyph has company when another run or single glyph stands clear of it on its y.
    auto has_company = [&](size_t j) {
        const TextRun& r = cands[j].run;
        for (auto& k : kept)
            if (k.y == r.y && !overlaps(k, k.text.size(), r, 1)) return true;
        for (size_t o = singles; o < cands.size(); o++)
            if (o != j && cands[o].run.y == r.y && !overlaps(cands[o].run, 1, r, 1)) return true;
        return false;
    };
    std::vector<size_t> order;
    std::vector<bool> company(cands.size(), false);
    for (size_t j = singles; j < cands.size(); j++) {
        order.push_back(j);
        company[j] = has_company(j);
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (cands[a].ink != cands[b].ink) return cands[a].ink > cands[b].ink;
        return company[a] > company[b];
    });
    for (size_t j : order) accept_if_free(cands[j]);

    for (auto& k : kept) settle_zero_or_o(k.text);
    std::sort(kept.begin(), kept.end(), [](const TextRun& a, const TextRun& b) {
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    return kept;
}

}  // namespace

struct TextReader::State {
    Scan scan;
    std::array<std::vector<Candidate>, kLastY + 1> runs;  // by the top row of their first cell
    Picture seen{};  // the picture as last read
    bool fresh = true;
};

TextReader::TextReader() : s_(new State) {}
TextReader::~TextReader() = default;

const std::vector<TextRun>& TextReader::read(const Picture& pic, const std::bitset<128>& changed, bool* differs) {
    Scan& scan = s_->scan;
    scan.pic = &pic;
    std::bitset<128> rows = s_->fresh ? std::bitset<128>().set() : changed;
    // The columns that changed, over all the changed rows: the whole width on the first call.
    // A row written again with what it showed (a screen redrawn as it was) has not changed.
    int left = 0, right = kW - 1;
    if (!s_->fresh) {
        left = kW, right = -1;
        for (size_t y = 0; y < 128; y++) {
            if (!rows[y]) continue;
            const uint16_t* now = pic.data() + y * kW;
            const uint16_t* was = s_->seen.data() + y * kW;
            int first = int(std::mismatch(now, now + kW, was).first - now);
            if (first == kW) {
                rows.reset(y);
                continue;
            }
            int last = kW - 1;
            while (now[last] == was[last]) last--;
            left = std::min(left, first);
            right = std::max(right, last);
        }
    }
    if (differs) *differs = rows.any();
    if (rows.none()) return runs_;
    if (s_->fresh)
        s_->seen = pic;
    else
        for (size_t y = 0; y < 128; y++)
            if (rows[y]) std::copy_n(pic.begin() + long(y * kW), kW, s_->seen.begin() + long(y * kW));
    s_->fresh = false;
    // Only the segments and cells that hold a changed pixel: those starting up to a cell's
    // width left of it.
    const int x0 = std::max(0, left - (kCellW - 1)), x1 = std::min(right, kLastX);
    std::bitset<128> tops;  // cells with a changed pixel row among their eight
    for (int y = 0; y < kW; y++) {
        if (!rows[size_t(y)]) continue;
        scan.classify_row(y, x0, x1);
        for (int t = std::max(0, y - (kCellH - 1)); t <= std::min(y, kLastY); t++) tops.set(size_t(t));
    }
    for (int t = 0; t <= kLastY; t++)
        if (tops[size_t(t)]) scan.find_cells(t, x0, x1);
    for (int t = 0; t <= kLastY; t++)
        if (tops[size_t(t)]) gather_runs(scan, t, s_->runs[size_t(t)]);
    std::vector<Candidate> all;
    for (auto& r : s_->runs) all.insert(all.end(), r.begin(), r.end());
    runs_ = resolve(std::move(all));
    return runs_;
}

std::vector<TextRun> read_text(const Picture& pic) {
    TextReader reader;
    return reader.read(pic, std::bitset<128>().set());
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
