#include "runner.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "duration.h"
#include "pic32/nvm.h"
#include "pic32/osc.h"
#include "screen/png.h"

namespace sim::script {

namespace fs = std::filesystem;

namespace {

// A button let go is left up this long before the script presses it again, so that the
// device, which samples the buttons every 10 ms tick, sees it up between the two presses.
constexpr Cycle kPressGap = from_ms(20);
// With --realtime or progress on a terminal: device time between two looks at the wall clock.
constexpr Cycle kProgressSlice = from_ms(100);
// A drawing step whose pixels have stopped coming for this long counts as a picture shown.
constexpr Cycle kDrawingPause = from_ms(1);

TextQuery query_of(const Command& c) {
    TextQuery q{c.text, c.x, c.y, c.color};
    q.pattern = c.regex.get();
    return q;
}

std::string quoted_text(const Command& c) { return c.pattern ? "/" + c.text + "/" : "\"" + c.text + "\""; }

std::string where_shown(const TextFound& f) {
    return "shown at " + std::to_string(f.x) + " " + std::to_string(f.y) + " in " + color_name(f.fg);
}

std::string hex32(uint32_t v) {
    char buf[12];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

}  // namespace

Runner::Runner(Handheld& hh, Backend& backend, RunOptions opts)
    : hh_(hh), backend_(backend), opts_(std::move(opts)), panel_(hh) {
    if (opts_.slice == 0) opts_.slice = from_ms(5);
    // The device's listeners outlive no runner: each asks whether the runner is still there.
    auto self = std::make_shared<Runner*>(this);
    alive_ = self;
    hh_.dev.add_reset_listener([self](ResetCause c) {
        if (*self) (*self)->on_reset(c);
    });
    hh_.dev.add_app_start_listener([self](uint32_t) {
        if (*self) (*self)->on_app_start();
    });
    hh_.panel.set_change_listener([this] { on_panel_change(); });
    hh_.dev.uart2().set_transmit_listener([this](char c) { on_serial(c); });
}

Runner::~Runner() {
    *alive_ = nullptr;
    hh_.panel.set_change_listener(nullptr);
    hh_.dev.uart2().set_transmit_listener(nullptr);
    if (serial_file_) std::fclose(serial_file_);
}

bool Runner::path_in_out(const std::string& name, std::string* error) const {
    fs::path p = fs::path(name).lexically_normal();
    bool leaves = p.is_absolute() || p.has_root_name() || p.empty() || *p.begin() == "..";
    if (leaves) *error = "\"" + name + "\" is not a path under --out (no absolute paths, no \"..\" out of it)";
    return !leaves;
}

bool Runner::prepare(const Script& script, std::string* error) {
    std::vector<std::string> shots;
    for (const Command& c : script.commands) {
        std::string why;
        if ((c.op == Op::Screenshot || c.op == Op::SaveFlash) && !path_in_out(c.text, &why)) {
            *error = c.where + ": " + op_name(c.op) + ": " + why;
            return false;
        }
        if (c.op == Op::Screenshot) shots.push_back(c.text);
        if (c.op == Op::ExpectScreen) {
            bool earlier = std::find(shots.begin(), shots.end(), c.text) != shots.end();
            std::error_code ec;
            if (!earlier && !fs::is_regular_file(c.text, ec)) {
                *error = c.where + ": expect-screen: no picture " + c.text + " (and no screenshot of that name before it)";
                return false;
            }
        }
        if (c.op != Op::Insert) continue;
        if (c.text.empty()) {
            if (!default_card_) {
                *error = c.where + ": insert: no card to put back (name an image file, or give --card or --card-dir)";
                return false;
            }
            continue;
        }
        bool known = false;
        for (auto& [path, card] : cards_) known = known || path == c.text;
        if (known) continue;
        why = "cards cannot be loaded in this build";
        std::shared_ptr<Card> card = loader_ ? loader_(c.text, &why) : nullptr;
        if (!card) {
            *error = c.where + ": insert: " + why;
            return false;
        }
        cards_.emplace_back(c.text, std::move(card));
    }
    if (!opts_.serial_file.empty() && !serial_file_) {
        serial_file_ = std::fopen(opts_.serial_file.c_str(), "wb");
        if (!serial_file_) {
            *error = "--serial: cannot write " + opts_.serial_file;
            return false;
        }
    }
    return true;
}

RunResult Runner::run(const Script& script) {
    wall_start_ = last_progress_ = std::chrono::steady_clock::now();
    start_ = hh_.dev.now();
    limit_ = start_ + opts_.time_limit;
    for (size_t i = 0; i < resets_at_start_.size(); i++) resets_at_start_[i] = hh_.dev.resets(ResetCause(i));
    app_starts_at_reset_ = 0;
    for (const Command& c : script.commands)
        if (is_expectation(c.op)) expectations_.push_back({c.where, c.source, "not run", 0, 0, "", ""});

    RunResult result;
    running_ = true;
    look();  // the panel as the run finds it
    size_t e = 0;
    Step step = Step::Done;
    // Configuration words that choose a clock other than the device's are not run at the
    // device's speed as if they did not: the run stops before the firmware starts.
    const ClockChoice& clock = hh_.dev.osc().clock();
    try {
        if (!clock.modelled()) {
            hh_.dev.note_misuse("OSC", "configuration words choose a clock the device does not run at");
            step = Step::Failed;
            result.message = "the configuration words choose " + clock.describe() + "; the device runs only at " +
                             ClockChoice{kClockHz, kPeripheralClockHz}.describe() + ": not run";
        } else {
            for (const Command& c : script.commands) {
                step = execute(c, is_expectation(c.op) ? &expectations_[e++] : nullptr, &result.message);
                if (step != Step::Done) break;
            }
            if (script.commands.empty()) step = run_to(limit_);  // reaching the limit is the whole run
        }
    } catch (const std::exception& ex) {
        step = Step::Error;
        result.message = std::string("the device stopped: ") + ex.what();
    }
    if (tripped_) {
        step = Step::Failed;
        result.message = *tripped_;
    }
    if (step == Step::TimeLimit)
        result.message = "the time limit of " + format_time(opts_.time_limit) + " ran out";
    result.status = step == Step::Done     ? kPassed
                    : step == Step::Failed ? kFailed
                    : step == Step::Error  ? kBadInput
                                           : kTimeLimit;
    look();
    running_ = false;
    for (const Tripwire& t : tripwires_)
        if (t.exp->result == "watching") {
            t.exp->result = "passed";
            t.exp->at = hh_.dev.now();
            t.exp->detail = "never shown up to " + format_time(hh_.dev.now() - start_);
        }
    screens_.finish(hh_.dev.now(), panel_.lines(), panel_.picture());
    if (!serial_line_.empty()) end_serial_line();  // the raw file keeps what came
    if (serial_file_) std::fflush(serial_file_);
    if (progress_shown_) std::fprintf(stderr, "\r\x1b[K");
    wall_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
    if (step == Step::Failed) {
        std::string ignored;
        screenshot("failure.png", &ignored);
    }
    return result;
}

// Lowers the time at which the backend hands control back, when it is running.
void Runner::stop_soon(Cycle t) {
    Device& dev = hh_.dev;
    if (t < dev.pause_at()) dev.set_pause_at(std::max(t, dev.now()));
}

Runner::Step Runner::run_to(Cycle t) {
    for (;;) {
        look();
        if (tripped_) return Step::Failed;
        if (waiting_.cmd && waiting_.held) return Step::Done;
        Cycle now = hh_.dev.now();
        if (now >= t) return Step::Done;
        if (now >= limit_) return Step::TimeLimit;
        Cycle next = std::min({t, limit_, screens_.deadline()});
        if (opts_.realtime || opts_.progress) {
            Cycle slice = opts_.realtime ? opts_.slice : kProgressSlice;
            next = std::min(next, (now / slice + 1) * slice);
        }
        backend_.run_until(std::max(next, now + 1));
    }
}

// Between two runs of the backend: the drawing step that was under way when it stopped, a
// screen that has settled meanwhile, pacing and progress.
void Runner::look() {
    Cycle now = hh_.dev.now();
    // A drawing step cut by the stop is looked at once it ends, or once it has paused long
    // enough to be what the panel shows for now.
    if (!hh_.panel.drawing() || now >= hh_.panel.last_pixel_at() + kDrawingPause) on_panel_change();
    if (screens_.deadline() <= now) screens_.settle(now, hh_.panel.picture());
    auto wall = std::chrono::steady_clock::now();
    if (opts_.realtime) {
        auto device = std::chrono::duration<double>(to_seconds(now - start_));
        auto ahead = device - (wall - wall_start_);
        if (ahead.count() > 0) std::this_thread::sleep_for(ahead);
    }
    if (opts_.progress && wall - wall_start_ > std::chrono::seconds(1) &&
        wall - last_progress_ > std::chrono::milliseconds(200)) {
        last_progress_ = wall;
        std::string first = !panel_.lines().empty() ? panel_.lines().front().text : "";
        std::fprintf(stderr, "\r\x1b[K%s  %s", format_time(now).c_str(), first.c_str());
        std::fflush(stderr);
        progress_shown_ = true;
    }
}

// Every finished drawing step: the screen log, the expectation waiting for a screen, and the
// fail-on-text lines look at the new picture. The backend is asked to stop only when one of
// them has something to do.
void Runner::on_panel_change() {
    if (!running_ || !panel_.refresh()) return;
    looks_++;
    Cycle now = hh_.dev.now();
    const Frame& pic = hh_.panel.picture();
    screens_.changed(now, panel_.lines(), pic);
    stop_soon(screens_.deadline());
    if (waiting_.cmd && !waiting_.held &&
        (waiting_.cmd->op == Op::ExpectText || waiting_.cmd->op == Op::ExpectScreen)) {
        std::string detail;
        if (judge_screen(*waiting_.cmd, &detail)) {
            waiting_.held = true;
            waiting_.at = now;
            waiting_.detail = detail;
            stop_soon(now);
        }
    }
    for (const Tripwire& t : tripwires_) {
        if (tripped_) break;
        auto found = find_in_lines(panel_.lines(), query_of(*t.cmd));
        if (!found) continue;
        std::string what = quoted_text(*t.cmd) + " appeared on the screen at " + format_time(now - start_) + " (" +
                           where_shown(*found) + ")";
        std::string message;
        fail(*t.cmd, t.exp, what, &message);
        t.exp->at = now;
        tripped_ = message;
        stop_soon(now);
    }
}

void Runner::on_reset(ResetCause cause) {
    if (!running_) return;
    Cycle now = hh_.dev.now();
    ResetEntry r{now, reset_cause_name(cause), ""};
    // The firmware answers every exception with a software reset: that reset is the exception's.
    Cycle since = reset_log_.empty() ? start_ : reset_log_.back().at;
    auto x = backend_.last_exception();
    if (cause == ResetCause::Software && x && x->at >= since && x->at <= now) {
        r.cause = "exception";
        r.detail = exception_name(x->exccode) + " at EPC " + hex32(x->epc);
        if (opts_.symbolize) {
            std::string f = opts_.symbolize(x->epc);
            if (!f.empty()) r.detail += " (" + f + ")";
        }
        if (x->badvaddr) r.detail += ", BadVAddr " + hex32(*x->badvaddr);
        if (x->instruction) r.detail += ", instruction " + hex32(*x->instruction);
    }
    reset_log_.push_back(r);
    app_starts_at_reset_ = hh_.dev.app_starts();
    if (waiting_.cmd && !waiting_.held && waiting_.cmd->op == Op::ExpectReset && waiting_.cmd->text == r.cause) {
        waiting_.held = true;
        waiting_.at = now;
        waiting_.detail = describe_reset(r);
        resets_expected_ = reset_log_.size();
        stop_soon(now);
    }
}

void Runner::on_app_start() {
    if (!running_) return;
    Cycle now = hh_.dev.now();
    app_starts_.push_back(now);
    if (waiting_.cmd && !waiting_.held && waiting_.cmd->op == Op::ExpectAppStarted) {
        waiting_.held = true;
        waiting_.at = now;
        waiting_.detail = "started at " + format_time(now - start_);
        stop_soon(now);
    }
}

void Runner::on_serial(char c) {
    if (serial_file_) std::fputc(c, serial_file_);
    if (c == '\r') return;
    if (c != '\n') {
        serial_line_ += c;
        if (serial_line_.size() >= kSerialLineLength) end_serial_line();
        return;
    }
    end_serial_line();
}

void Runner::end_serial_line() {
    Cycle now = hh_.dev.now();
    if (serial_.size() < kSerialLinesKept)
        serial_.push_back({now, serial_line_});
    else
        serial_left_out_++;
    if (opts_.serial_to_stdout) {
        if (progress_shown_) std::fprintf(stderr, "\r\x1b[K");
        std::printf("%10s  uart: %s\n", format_time(now - start_).c_str(), serial_line_.c_str());
        std::fflush(stdout);
    }
    serial_line_.clear();
}

std::string Runner::describe_reset(const ResetEntry& r) const {
    return format_time(r.at - start_) + " " + r.cause + (r.detail.empty() ? "" : ": " + r.detail);
}

uint64_t Runner::resets(ResetCause c) const { return hh_.dev.resets(c) - resets_at_start_[size_t(c)]; }

double Runner::wall_seconds() const {
    auto from = opts_.process_start.value_or(wall_start_);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

bool Runner::app_started_since_reset() const { return hh_.dev.app_starts() > app_starts_at_reset_; }

std::string Runner::out_path(const std::string& name) const { return (fs::path(opts_.out_dir) / name).string(); }

bool Runner::screenshot(const std::string& name, std::string* error) {
    if (!path_in_out(name, error)) return false;
    fs::path one = out_path(name);
    fs::path four = one;
    four.replace_filename(one.stem().string() + "@4x.png");
    std::error_code ec;
    if (one.has_parent_path()) fs::create_directories(one.parent_path(), ec);
    const Frame& pic = panel_.picture();
    if (!write_png(one.string(), pic, 1, error) || !write_png(four.string(), pic, 4, error))
        return false;
    written_.push_back(one.string());
    written_.push_back(four.string());
    screenshots_.push_back(name);
    return true;
}

std::string Runner::failure_text(const Command& cmd, const std::string& what) {
    std::string s = cmd.where + ": " + cmd.source + "\n  " + what + "\n  the screen showed:\n";
    return s + describe_lines(panel_.lines(), "    ");
}

void Runner::fail(const Command& cmd, Expectation* exp, const std::string& what, std::string* message) {
    exp->result = "failed";
    exp->at = hh_.dev.now();
    exp->detail = what;
    exp->screen = describe_lines(panel_.lines(), "");
    *message = failure_text(cmd, what);
}

// Whether the screen now is what a text or screen expectation waits for.
bool Runner::judge_screen(const Command& cmd, std::string* detail) {
    if (cmd.op == Op::ExpectScreen) {
        const Frame& pic = hh_.panel.picture();
        int scale = reference_.width / 128;
        for (int y = 0; y < 128; y++)
            for (int x = 0; x < 128; x++) {
                uint8_t want[3], have[3];
                const uint8_t* r = &reference_.rgb[(size_t(y * scale) * size_t(reference_.width) + size_t(x * scale)) * 3];
                std::copy(r, r + 3, want);
                rgb565_to_rgb(pic[size_t(y) * 128 + size_t(x)], have);
                if (!std::equal(want, want + 3, have)) {
                    char buf[160];
                    std::snprintf(buf, sizeof buf,
                                  "the first differing pixel is at %d %d: the screen has #%02X%02X%02X, the picture #%02X%02X%02X",
                                  x, y, have[0], have[1], have[2], want[0], want[1], want[2]);
                    *detail = buf;
                    return false;
                }
            }
        *detail = "the screen equals " + cmd.text;
        return true;
    }
    auto found = find_in_lines(panel_.lines(), query_of(cmd));
    if (found) *detail = where_shown(*found);
    return found.has_value();
}

Runner::Step Runner::expect(const Command& cmd, Expectation* exp, std::string* message) {
    Device& dev = hh_.dev;
    look();
    exp->began = dev.now();
    Cycle deadline = dev.now() + cmd.duration;
    waiting_ = Waiting{};
    waiting_.cmd = &cmd;
    std::string detail;
    switch (cmd.op) {
        case Op::ExpectNoText:
        case Op::FailOnText: {
            auto found = find_in_lines(panel_.lines(), query_of(cmd));
            waiting_ = Waiting{};
            if (found) {
                std::string what = quoted_text(cmd) + " is on the screen at " + format_time(dev.now() - start_) + " (" +
                                   where_shown(*found) + ")";
                fail(cmd, exp, what, message);
                return Step::Failed;
            }
            exp->at = dev.now();
            if (cmd.op == Op::FailOnText) {
                exp->result = "watching";
                tripwires_.push_back({&cmd, exp});
            } else {
                exp->result = "passed";
            }
            return Step::Done;
        }
        case Op::ExpectScreen: {
            bool earlier = std::find(screenshots_.begin(), screenshots_.end(), cmd.text) != screenshots_.end();
            std::string path = earlier ? out_path(cmd.text) : cmd.text, why;
            reference_ = {};
            if (!read_png_rgb(path, &reference_.width, &reference_.height, &reference_.rgb, &why) ||
                reference_.width != reference_.height || reference_.width % 128 != 0) {
                waiting_ = Waiting{};
                *message = cmd.where + ": expect-screen: " + (why.empty() ? path + " is not a picture of the screen (128x128, or a multiple)" : why);
                return Step::Error;
            }
            waiting_.held = judge_screen(cmd, &detail);
            break;
        }
        case Op::ExpectText: waiting_.held = judge_screen(cmd, &detail); break;
        case Op::ExpectAppStarted:
            waiting_.held = app_started_since_reset();
            if (waiting_.held && !app_starts_.empty()) detail = "started at " + format_time(app_starts_.back() - start_);
            else if (waiting_.held) detail = "started before the run";
            break;
        case Op::ExpectReset:
            for (size_t i = resets_expected_; i < reset_log_.size() && !waiting_.held; i++)
                if (reset_log_[i].cause == cmd.text) {
                    waiting_.held = true;
                    detail = describe_reset(reset_log_[i]);
                    resets_expected_ = i + 1;
                }
            break;
        default: break;
    }
    if (waiting_.held) {
        waiting_.at = dev.now();
        waiting_.detail = detail;
    }
    Step s = waiting_.held ? Step::Done : run_to(deadline);
    Waiting w = waiting_;
    waiting_ = Waiting{};
    if (w.held) {
        exp->result = "passed";
        exp->at = w.at;
        exp->detail = w.detail;
        return Step::Done;
    }
    if (s == Step::Failed) return s;  // a fail-on-text line fired meanwhile
    if (s != Step::Done) {
        exp->at = dev.now();
        exp->detail = "the time limit ran out while waiting";
        return s;
    }
    std::string by = format_time(dev.now() - start_), what;
    switch (cmd.op) {
        case Op::ExpectAppStarted: what = "the application had not started by " + by; break;
        case Op::ExpectReset: what = "no " + cmd.text + " reset by " + by; break;
        case Op::ExpectScreen: {
            judge_screen(cmd, &detail);
            what = "the screen did not equal " + cmd.text + " by " + by + ": " + detail;
            fs::path diff = fs::path(cmd.text).filename();
            std::string name = diff.stem().string() + "-diff.png", why;
            if (write_diff(name, &why)) what += " (differences in red: " + name + ")";
            break;
        }
        default: what = quoted_text(cmd) + " was not on the screen by " + by; break;
    }
    fail(cmd, exp, what, message);
    return Step::Failed;
}

// The screen dimmed, with the pixels that differ from the reference in red, under --out.
bool Runner::write_diff(const std::string& name, std::string* error) {
    const Frame& pic = hh_.panel.picture();
    int scale = reference_.width / 128;
    std::vector<uint8_t> rgb(128 * 128 * 3);
    for (int y = 0; y < 128; y++)
        for (int x = 0; x < 128; x++) {
            uint8_t have[3];
            rgb565_to_rgb(pic[size_t(y) * 128 + size_t(x)], have);
            const uint8_t* want = &reference_.rgb[(size_t(y * scale) * size_t(reference_.width) + size_t(x * scale)) * 3];
            uint8_t* o = &rgb[(size_t(y) * 128 + size_t(x)) * 3];
            if (std::equal(have, have + 3, want)) {
                for (int k = 0; k < 3; k++) o[k] = uint8_t(have[k] / 4);
            } else {
                o[0] = 255;
                o[1] = o[2] = 0;
            }
        }
    std::string path = out_path(name);
    if (!write_png_rgb(path, 128, 128, rgb, error)) return false;
    written_.push_back(path);
    return true;
}

Runner::Step Runner::execute(const Command& cmd, Expectation* exp, std::string* message) {
    Device& dev = hh_.dev;
    auto fail_input = [&](const std::string& why) {
        *message = cmd.where + ": " + op_name(cmd.op) + ": " + why;
        return Step::Error;
    };
    switch (cmd.op) {
        case Op::Wait:
            return run_to(dev.now() + cmd.duration);
        case Op::Press: {
            size_t b = size_t(cmd.button);
            if (released_at_[b] && dev.now() < *released_at_[b] + kPressGap) {
                Step s = run_to(*released_at_[b] + kPressGap);
                if (s != Step::Done) return s;
            }
            hh_.buttons.set(cmd.button, true);
            Step s = run_to(dev.now() + cmd.duration);
            hh_.buttons.set(cmd.button, false);
            released_at_[b] = dev.now();
            return s;
        }
        case Op::Hold:
            hh_.buttons.set(cmd.button, true);
            return Step::Done;
        case Op::Release:
            hh_.buttons.set(cmd.button, false);
            released_at_[size_t(cmd.button)] = dev.now();
            return Step::Done;
        case Op::Insert: {
            if (hh_.slot.occupied()) return fail_input("the slot already holds a card (remove it first)");
            std::shared_ptr<Card> card = default_card_;
            for (auto& [path, c] : cards_)
                if (!cmd.text.empty() && path == cmd.text) card = c;
            if (!card) return fail_input("no card to insert");
            hh_.slot.insert(card);
            return Step::Done;
        }
        case Op::Remove:
            hh_.slot.remove();
            return Step::Done;
        case Op::ExpectText:
        case Op::ExpectNoText:
        case Op::ExpectAppStarted:
        case Op::ExpectScreen:
        case Op::ExpectReset:
        case Op::FailOnText:
            return expect(cmd, exp, message);
        case Op::Screenshot: {
            std::string why;
            look();
            if (!screenshot(cmd.text, &why)) return fail_input(why);
            return Step::Done;
        }
        case Op::SaveFlash: {
            std::string why;
            if (!path_in_out(cmd.text, &why)) return fail_input(why);
            std::string path = out_path(cmd.text);
            std::error_code ec;
            if (fs::path(path).has_parent_path()) fs::create_directories(fs::path(path).parent_path(), ec);
            std::ofstream f(path, std::ios::binary);
            f.write(reinterpret_cast<const char*>(dev.bus().flash.data()), std::streamsize(dev.bus().flash.size()));
            if (!f.flush()) return fail_input("cannot write " + path);
            written_.push_back(path);
            return Step::Done;
        }
        case Op::PowerCut:
            dev.power_cut();
            return Step::Done;
        case Op::PowerOn:
            dev.power_on();
            return Step::Done;
        case Op::FlashFault: {
            Nvm::Fault f;
            f.kind = cmd.text == "wrerr"    ? Nvm::FaultKind::WriteError
                     : cmd.text == "lvderr" ? Nvm::FaultKind::LowVoltage
                                            : Nvm::FaultKind::Unprogrammed;
            f.mask = cmd.mask;
            dev.nvm().fail_at(cmd.number - 1, f);
            return Step::Done;
        }
        case Op::Echo:
            log_.push_back({dev.now(), cmd.text});
            if (progress_shown_) std::fprintf(stderr, "\r\x1b[K");
            std::printf("%10s  %s\n", format_time(dev.now() - start_).c_str(), cmd.text.c_str());
            std::fflush(stdout);
            return Step::Done;
    }
    return Step::Done;
}

}  // namespace sim::script
