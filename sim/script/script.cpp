#include "script.h"

#include <charconv>
#include <cstdio>

#include "duration.h"

namespace sim::script {
namespace {

struct Token {
    std::string text;
    bool quoted = false;
};

struct Piece {
    std::string where;
    std::string text;
};

std::string trim(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

// Cuts the script into commands: at new lines, and at ';' for inline scripts, never inside
// quotes; comments are dropped.
bool split(std::string_view text, std::string_view origin, bool inline_text, std::vector<Piece>& out,
           ParseError* error) {
    int line = 1, number = 1;
    std::string cur;
    bool quoted = false, comment = false;
    auto where = [&] { return std::string(origin) + ":" + std::to_string(inline_text ? number : line); };
    auto finish = [&]() -> bool {
        if (quoted) {
            *error = {where(), "missing closing quote"};
            return false;
        }
        std::string t = trim(cur);
        if (!t.empty()) {
            out.push_back({where(), t});
            number++;
        }
        cur.clear();
        comment = false;
        return true;
    };
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '\n') {
            if (!finish()) return false;
            line++;
            continue;
        }
        if (comment) continue;
        if (quoted) {
            cur += c;
            if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') cur += text[++i];
            else if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') quoted = true;
        if (c == '#') {
            comment = true;
            continue;
        }
        if (c == ';' && inline_text) {
            if (!finish()) return false;
            continue;
        }
        cur += c;
    }
    return finish();
}

// Where the pattern /.../ starting at i ends (its closing slash: one that ends a word, not
// after a backslash); npos when s[i] starts no pattern.
size_t pattern_end(const std::string& s, size_t i) {
    if (s[i] != '/') return std::string::npos;
    for (size_t j = i + 1; j < s.size(); j++) {
        if (s[j] == '\\') {
            j++;
            continue;
        }
        if (s[j] == '/' && (j + 1 == s.size() || s[j + 1] == ' ' || s[j + 1] == '\t' || s[j + 1] == '\r')) return j;
    }
    return std::string::npos;
}

bool tokenize(const std::string& s, std::vector<Token>& out, std::string* reason) {
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == ' ' || s[i] == '\t' || s[i] == '\r') {
            i++;
            continue;
        }
        Token t;
        if (s[i] == '"') {
            t.quoted = true;
            for (i++; i < s.size() && s[i] != '"'; i++) {
                if (s[i] == '\\' && i + 1 < s.size()) i++;
                t.text += s[i];
            }
            i++;  // the closing quote (split() has checked that there is one)
            if (i < s.size() && s[i] != ' ' && s[i] != '\t') {
                *reason = "a quoted text must be followed by a space";
                return false;
            }
        } else if (size_t end = pattern_end(s, i); end != std::string::npos) {
            t.text = s.substr(i, end + 1 - i);  // /REGEX/, spaces and all
            i = end + 1;
        } else {
            while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\r') t.text += s[i++];
        }
        out.push_back(std::move(t));
    }
    return true;
}

bool parse_int(const std::string& s, int& v) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

struct Keyword {
    std::string_view name;
    Op op;
};
constexpr Keyword kKeywords[] = {
    {"wait", Op::Wait},
    {"press", Op::Press},
    {"hold", Op::Hold},
    {"release", Op::Release},
    {"insert", Op::Insert},
    {"remove", Op::Remove},
    {"expect-text", Op::ExpectText},
    {"expect-no-text", Op::ExpectNoText},
    {"expect-app-started", Op::ExpectAppStarted},
    {"expect-screen", Op::ExpectScreen},
    {"expect-reset", Op::ExpectReset},
    {"fail-on-text", Op::FailOnText},
    {"screenshot", Op::Screenshot},
    {"save-flash", Op::SaveFlash},
    {"power-cut", Op::PowerCut},
    {"power-on", Op::PowerOn},
    {"flash-fault", Op::FlashFault},
    {"echo", Op::Echo},
};

// Reads the arguments of one command into `cmd`; returns the reason when they are wrong.
std::string parse_args(Command& cmd, const std::vector<Token>& tok) {
    const std::string name(op_name(cmd.op));
    size_t n = tok.size() - 1;
    auto duration = [&](size_t i, Cycle& out) -> std::string {
        if (i >= tok.size()) return name + ": a duration is missing";
        auto d = parse_duration(tok[i].text);
        if (!d) return name + ": \"" + tok[i].text + "\" is not a duration (a number and us, ms, s, min or h)";
        out = *d;
        return {};
    };
    auto button = [&]() -> std::string {
        if (n < 1) return name + ": which button? (1..5 or power)";
        auto b = parse_button(tok[1].text);
        if (!b) return name + ": \"" + tok[1].text + "\" is not a button (1..5 or power)";
        cmd.button = *b;
        return {};
    };
    auto no_more = [&](size_t used) -> std::string {
        if (n > used) return name + ": unexpected \"" + tok[used + 1].text + "\"";
        return {};
    };
    auto file = [&](bool optional) -> std::string {
        if (n == 0) return optional ? std::string() : name + ": a file name is missing";
        if (tok[1].text.empty()) return name + ": the file name is empty";
        cmd.text = tok[1].text;
        return no_more(1);
    };
    std::string r;
    switch (cmd.op) {
        case Op::Wait:
            if (!(r = duration(1, cmd.duration)).empty()) return r;
            return no_more(1);
        case Op::Press:
            if (!(r = button()).empty()) return r;
            cmd.duration = kDefaultPress;
            if (n >= 2) {
                if (tok[2].text != "for") return name + ": expected \"for D\" after the button";
                if (!(r = duration(3, cmd.duration)).empty()) return r;
                if (cmd.duration == 0) return name + ": a press lasts longer than 0";
                return no_more(3);
            }
            return no_more(1);
        case Op::Hold:
        case Op::Release:
            if (!(r = button()).empty()) return r;
            return no_more(1);
        case Op::Insert:
            return file(true);
        case Op::Screenshot:
            if (!(r = file(false)).empty()) return r;
            if (cmd.text.size() < 4 || cmd.text.compare(cmd.text.size() - 4, 4, ".png") != 0)
                return name + ": the file name must end in .png";
            return {};
        case Op::SaveFlash:
            return file(false);
        case Op::ExpectScreen:
        case Op::ExpectReset: {
            if (n < 1) return name + (cmd.op == Op::ExpectScreen ? ": a file name is missing" : ": which cause? (" + std::string(kResetCauses) + ")");
            cmd.text = tok[1].text;
            if (cmd.op == Op::ExpectScreen && (cmd.text.size() < 5 || cmd.text.compare(cmd.text.size() - 4, 4, ".png") != 0))
                return name + ": the file name must end in .png";
            if (cmd.op == Op::ExpectReset && !is_reset_cause(cmd.text))
                return name + ": \"" + cmd.text + "\" is not a cause (" + kResetCauses + ")";
            cmd.duration = kDefaultWithin;
            if (n == 1) return {};
            if (tok[2].text != "within") return name + ": unexpected \"" + tok[2].text + "\"";
            if (!(r = duration(3, cmd.duration)).empty()) return r;
            return no_more(3);
        }
        case Op::Remove:
        case Op::PowerCut:
        case Op::PowerOn:
            return no_more(0);
        case Op::Echo:
            return {};
        case Op::FlashFault: {
            if (n < 1 || (tok[1].text != "wrerr" && tok[1].text != "lvderr" && tok[1].text != "unprogrammed"))
                return name + ": which fault? (wrerr, lvderr or unprogrammed)";
            cmd.text = tok[1].text;
            cmd.number = 1;
            cmd.mask = 0xFFFFFFFF;
            size_t i = 2;
            bool op_given = false, bits_given = false;
            while (i < tok.size()) {
                const std::string& k = tok[i].text;
                if (k == "op" && !op_given) {
                    int v;
                    if (i + 1 >= tok.size() || !parse_int(tok[i + 1].text, v) || v < 1)
                        return name + ": \"op\" wants a whole number from 1 (the next operation)";
                    cmd.number = uint32_t(v);
                    op_given = true;
                } else if (k == "bits" && !bits_given && cmd.text == "unprogrammed") {
                    unsigned long v = 0;
                    const std::string t = i + 1 < tok.size() ? tok[i + 1].text : std::string();
                    std::string_view d = t;
                    if (d.size() > 2 && d[0] == '0' && (d[1] == 'x' || d[1] == 'X')) d.remove_prefix(2);
                    auto r = std::from_chars(d.data(), d.data() + d.size(), v, 16);
                    if (d.empty() || d.size() > 8 || r.ec != std::errc() || r.ptr != d.data() + d.size() || v == 0)
                        return name + ": \"bits\" wants a non-zero 32-bit mask in hex (0x00000001)";
                    cmd.mask = uint32_t(v);
                    bits_given = true;
                } else {
                    return name + ": unexpected \"" + k + "\"";
                }
                i += 2;
            }
            return {};
        }
        case Op::ExpectNoText:
        case Op::ExpectText:
        case Op::FailOnText:
        case Op::ExpectAppStarted: {
            size_t i = 1;
            if (cmd.op != Op::ExpectAppStarted) {
                const std::string& t = n >= 1 ? tok[1].text : std::string();
                bool slashed = n >= 1 && !tok[1].quoted && t.size() >= 2 && t.front() == '/' && t.back() == '/';
                if (n < 1 || (!tok[1].quoted && !slashed))
                    return name + ": the text is missing (in double quotes, or a pattern between slashes)";
                if (slashed) {
                    cmd.text = t.substr(1, t.size() - 2);
                    cmd.pattern = true;
                    if (cmd.text.empty()) return name + ": the pattern is empty";
                    try {
                        cmd.regex = std::make_shared<const std::regex>(cmd.text, std::regex::extended);
                    } catch (const std::regex_error& e) {
                        return name + ": /" + cmd.text + "/ is not a regular expression (" + e.what() + ")";
                    }
                } else {
                    if (t.empty()) return name + ": the text is empty";
                    cmd.text = t;
                }
                i = 2;
            }
            bool timed = cmd.op == Op::ExpectText || cmd.op == Op::ExpectAppStarted;
            cmd.duration = timed ? kDefaultWithin : 0;
            bool within = false;
            while (i < tok.size()) {
                const std::string& k = tok[i].text;
                if (k == "within" && timed && !within) {
                    if (!(r = duration(i + 1, cmd.duration)).empty()) return r;
                    within = true;
                    i += 2;
                } else if (k == "at" && cmd.op != Op::ExpectAppStarted && !cmd.x) {
                    int x, y;
                    if (i + 2 >= tok.size() || !parse_int(tok[i + 1].text, x) || !parse_int(tok[i + 2].text, y))
                        return name + ": \"at\" wants two whole numbers, X and Y";
                    if (x < 0 || x > 127 || y < 0 || y > 127) return name + ": X and Y are 0..127";
                    cmd.x = x;
                    cmd.y = y;
                    i += 3;
                } else if ((k == "color" || k == "colour") && cmd.op != Op::ExpectAppStarted && !cmd.color) {
                    if (i + 1 >= tok.size()) return name + ": a colour is missing";
                    cmd.color = parse_color(tok[i + 1].text);
                    if (!cmd.color)
                        return name + ": \"" + tok[i + 1].text +
                               "\" is not a colour (white, red, green, yellow, blue, black or RGB565 hex)";
                    i += 2;
                } else {
                    return name + ": unexpected \"" + k + "\"";
                }
            }
            return {};
        }
    }
    return {};
}

}  // namespace

const char* op_name(Op op) {
    for (const Keyword& k : kKeywords)
        if (k.op == op) return k.name.data();
    return "?";
}

bool is_expectation(Op op) {
    switch (op) {
        case Op::ExpectText:
        case Op::ExpectNoText:
        case Op::ExpectAppStarted:
        case Op::ExpectScreen:
        case Op::ExpectReset:
        case Op::FailOnText: return true;
        default: return false;
    }
}

bool is_reset_cause(std::string_view s) {
    return s == "power-on" || s == "software" || s == "watchdog" || s == "exception" || s == "power-cut";
}

std::optional<Script> parse_script(std::string_view text, std::string_view origin, bool inline_text,
                                   ParseError* error) {
    ParseError dummy;
    if (!error) error = &dummy;
    std::vector<Piece> pieces;
    if (!split(text, origin, inline_text, pieces, error)) return std::nullopt;
    Script script;
    for (Piece& p : pieces) {
        std::vector<Token> tok;
        std::string reason;
        bool echo = p.text.compare(0, 4, "echo") == 0 && (p.text.size() == 4 || p.text[4] == ' ' || p.text[4] == '\t');
        if (echo) {
            // Its text is taken as written; only a single quoted argument is unquoted.
            std::vector<Token> all;
            tok = {Token{"echo", false}};
            if (tokenize(p.text, all, &reason) && all.size() == 2) tok.push_back(all[1]);
        } else if (!tokenize(p.text, tok, &reason)) {
            *error = {p.where, reason};
            return std::nullopt;
        }
        Command cmd;
        cmd.where = p.where;
        cmd.source = p.text;
        const Keyword* kw = nullptr;
        for (const Keyword& k : kKeywords)
            if (!tok[0].quoted && tok[0].text == k.name) kw = &k;
        if (!kw) {
            *error = {p.where, "unknown command \"" + tok[0].text + "\""};
            return std::nullopt;
        }
        cmd.op = kw->op;
        if (cmd.op == Op::Echo) {
            std::string rest = trim(std::string_view(p.text).substr(kw->name.size()));
            if (tok.size() == 2 && tok[1].quoted) rest = tok[1].text;
            cmd.text = rest;
        }
        reason = parse_args(cmd, tok);
        if (!reason.empty()) {
            *error = {p.where, reason};
            return std::nullopt;
        }
        script.commands.push_back(std::move(cmd));
    }
    return script;
}

namespace {
struct NamedColor {
    std::string_view name;
    uint16_t value;
};
constexpr NamedColor kColors[] = {
    {"white", 0xFFFF}, {"red", 0xF800}, {"green", 0x07E0}, {"yellow", 0xFFE0}, {"blue", 0x001F}, {"black", 0x0000},
};
}  // namespace

std::optional<uint16_t> parse_color(std::string_view s) {
    for (const NamedColor& c : kColors)
        if (s == c.name) return c.value;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    if (s.empty() || s.size() > 4) return std::nullopt;
    unsigned v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return uint16_t(v);
}

std::string color_name(uint16_t c) {
    for (const NamedColor& n : kColors)
        if (n.value == c) return std::string(n.name);
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", c);
    return buf;
}

}  // namespace sim::script
