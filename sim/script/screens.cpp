#include "screens.h"

#include "script.h"

namespace sim::script {
namespace {

constexpr int kCell = 6;

struct Cell {
    char c;
    uint16_t fg, bg;
};

struct TextRow {
    int x, y;
    std::vector<Cell> cells;
};

std::vector<TextRow> join_runs(const std::vector<ScreenLine>& lines) {
    std::vector<TextRow> rows;
    for (const ScreenLine& l : lines) {
        TextRow* row = nullptr;
        for (TextRow& r : rows)
            if (r.y == l.y && r.x + kCell * int(r.cells.size()) == l.x) row = &r;
        if (!row) {
            rows.push_back({l.x, l.y, {}});
            row = &rows.back();
        }
        for (char c : l.text) row->cells.push_back({c, l.fg, l.bg});
    }
    return rows;
}

}  // namespace

std::optional<TextFound> find_in_lines(const std::vector<ScreenLine>& lines, const TextQuery& q) {
    if (q.text.empty()) return std::nullopt;
    for (const TextRow& row : join_runs(lines)) {
        if (q.y && *q.y != row.y) continue;
        for (size_t i = 0; i + q.text.size() <= row.cells.size(); i++) {
            int x = row.x + kCell * int(i);
            if (q.x && *q.x != x) continue;
            bool ok = true;
            const Cell* first = nullptr;
            for (size_t k = 0; k < q.text.size() && ok; k++) {
                const Cell& c = row.cells[i + k];
                ok = c.c == q.text[k];
                if (ok && c.c != ' ') {
                    if (!first) first = &c;
                    if (q.color && c.fg != *q.color) ok = false;
                }
            }
            if (!ok) continue;
            if (!first) first = &row.cells[i];
            return TextFound{x, row.y, first->fg, first->bg};
        }
    }
    return std::nullopt;
}

std::string describe_lines(const std::vector<ScreenLine>& lines, const std::string& indent) {
    if (lines.empty()) return indent + "(no text)\n";
    std::string s;
    for (const ScreenLine& l : lines) {
        s += indent + "(" + std::to_string(l.x) + "," + std::to_string(l.y) + ") " + color_name(l.fg);
        if (l.bg != 0) s += " on " + color_name(l.bg);
        s += " \"" + l.text + "\"\n";
    }
    return s;
}

bool ScreenLog::sample(Cycle now, const std::vector<ScreenLine>& lines, const Frame& picture) {
    if (seen_ == 0 || lines != candidate_) {
        candidate_ = lines;
        candidate_at_ = now;
        seen_ = 1;
    } else if (seen_ < kStableSamples) {
        seen_++;
    }
    if (seen_ != kStableSamples) return false;
    seen_++;  // this content is settled; it is not looked at again until it changes
    const std::vector<ScreenLine> none;
    const std::vector<ScreenLine>& last = screens_.empty() ? none : screens_.back().lines;
    if (candidate_ == last) return false;
    Screen s;
    s.at = candidate_at_;
    s.lines = candidate_;
    if (screens_.size() < kMaxPictures) {
        s.picture = picture;
        s.has_picture = true;
    }
    screens_.push_back(std::move(s));
    return true;
}

}  // namespace sim::script
