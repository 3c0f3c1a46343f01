#include "screens.h"

#include <algorithm>
#include <cctype>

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

namespace {

char fold(char c) { return c == 'O' ? '0' : c; }

std::string row_text(const TextRow& row) {
    std::string t;
    for (const Cell& c : row.cells) t += c.c;
    return t;
}

// The cell where the query starts in the row, at or after `from`; npos: nowhere.
size_t match_in_row(const TextRow& row, const TextQuery& q, size_t from, size_t* length) {
    if (!q.pattern) {
        for (size_t i = from; i + q.text.size() <= row.cells.size(); i++) {
            bool ok = true;
            for (size_t k = 0; k < q.text.size() && ok; k++) ok = fold(row.cells[i + k].c) == fold(q.text[k]);
            if (ok) {
                *length = q.text.size();
                return i;
            }
        }
        return std::string::npos;
    }
    // The row as read, then with every zero/O cell as '0', then as 'O': the earliest match.
    std::string read = row_text(row), zeros = read, ohs = read;
    for (size_t i = 0; i < read.size(); i++)
        if (read[i] == '0' || read[i] == 'O') zeros[i] = '0', ohs[i] = 'O';
    size_t best = std::string::npos;
    for (const std::string* t : {&read, &zeros, &ohs}) {
        std::smatch m;
        auto begin = t->begin() + long(from);
        if (std::regex_search(begin, t->end(), m, *q.pattern) && size_t(m.position(0)) + from < best) {
            best = size_t(m.position(0)) + from;
            *length = size_t(m.length(0));
        }
    }
    return best;
}

}  // namespace

std::optional<TextFound> find_in_lines(const std::vector<ScreenLine>& lines, const TextQuery& q) {
    if (!q.pattern && q.text.empty()) return std::nullopt;
    for (const TextRow& row : join_runs(lines)) {
        if (q.y && *q.y != row.y) continue;
        size_t len = 0;
        for (size_t i = match_in_row(row, q, 0, &len); i != std::string::npos; i = match_in_row(row, q, i + 1, &len)) {
            int x = row.x + kCell * int(i);
            if (q.x && *q.x != x) continue;
            bool ok = true;
            const Cell* first = nullptr;
            for (size_t k = 0; k < len && ok; k++) {
                const Cell& c = row.cells[i + k];
                if (c.c == ' ') continue;
                if (!first) first = &c;
                if (q.color && c.fg != *q.color) ok = false;
            }
            if (!ok) continue;
            if (!first) first = &row.cells[std::min(i, row.cells.size() - 1)];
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

void ScreenLog::changed(Cycle now, const std::vector<ScreenLine>& lines, const Frame& picture) {
    if (!seen_ || lines != candidate_) {
        // Settled before this change (the run did not stop at its deadline): pictured as it was
        // before the change began to draw over it.
        if (pending_ && now >= deadline()) record(candidate_at_, candidate_picture_, false);
        candidate_ = lines;
        // Its picture is kept only for a screen that will have one (not for a progress count).
        candidate_verdict_ = verdict(false);
        if (candidate_verdict_ == Verdict::Pictured) candidate_picture_ = picture;
        candidate_at_ = now;
        seen_ = pending_ = true;
        return;
    }
    if (pending_) {
        if (candidate_verdict_ == Verdict::Pictured) candidate_picture_ = picture;
        settle(now, picture);
    } else if (lines.empty() && !screens_.empty() && screens_.back().lines.empty() &&
               now >= textless_at_ + kTextlessEvery) {
        record(now, picture, true);
    }
}

void ScreenLog::settle(Cycle now, const Frame&) {
    // Pictured at its latest finished drawing step: the panel may be part way into the next.
    if (pending_ && now >= deadline()) record(candidate_at_, candidate_picture_, false);
}

void ScreenLog::finish(Cycle now, const std::vector<ScreenLine>& lines, const Frame& picture) {
    if (!seen_ || lines != candidate_) {
        candidate_ = lines;
        candidate_verdict_ = verdict(false);
        candidate_at_ = now;
        seen_ = pending_ = true;
    }
    if (pending_) record(candidate_at_, picture, false);
}

size_t ScreenLog::run_head() const {
    size_t head = screens_.size();
    while (head > 0 && screens_[head - 1].run == 0) head--;
    return head;
}

ScreenLog::Verdict ScreenLog::verdict(bool textless_again) const {
    const std::vector<ScreenLine> none;
    const std::vector<ScreenLine>& last = screens_.empty() ? none : screens_.back().lines;
    if (!textless_again) {
        if (candidate_ == last) return Verdict::Nothing;
        if (!candidate_.empty() && candidate_.size() < last.size()) {
            bool part = true;
            for (const ScreenLine& l : candidate_) part = part && std::find(last.begin(), last.end(), l) != last.end();
            if (part) return Verdict::Nothing;
        }
    }
    // A screen that differs from the one before only in its numbers joins that one's run.
    if (!screens_.empty() && !candidate_.empty() && run_head() > 0) {
        std::vector<ScreenLine> last_shape = without_numbers(last);
        if (last_shape != last && without_numbers(candidate_) == last_shape) return Verdict::JoinsRun;
    }
    return pictures_ < kMaxPictures ? Verdict::Pictured : Verdict::Unpictured;
}

void ScreenLog::record(Cycle at, const Frame& picture, bool textless_again) {
    pending_ = false;  // this content is judged; it is not looked at again until it changes
    // (Nothing has been recorded since the candidate came: its verdict stands.)
    Verdict v = textless_again ? verdict(true) : candidate_verdict_;
    if (v == Verdict::Nothing) return;
    Screen s;
    s.at = at;
    s.lines = candidate_;
    if (candidate_.empty()) textless_at_ = at;
    if (v == Verdict::JoinsRun) {
        screens_[run_head() - 1].run++;
        s.run = 0;
    } else if (v == Verdict::Pictured) {
        s.picture = std::make_shared<const Frame>(picture);
        pictures_++;
    }
    screens_.push_back(std::move(s));
}

std::vector<ScreenLine> without_numbers(const std::vector<ScreenLine>& lines) {
    std::vector<ScreenLine> out = lines;
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    for (ScreenLine& l : out) {
        std::string t;
        for (size_t i = 0; i < l.text.size();) {
            if (!hex(l.text[i])) {
                t += l.text[i++];
                continue;
            }
            size_t e = i;
            bool digit = false;
            for (; e < l.text.size() && hex(l.text[e]); e++) digit |= std::isdigit(static_cast<unsigned char>(l.text[e])) != 0;
            t += digit ? std::string("#") : l.text.substr(i, e - i);
            i = e;
        }
        l.text = t;
    }
    return out;
}

}  // namespace sim::script
