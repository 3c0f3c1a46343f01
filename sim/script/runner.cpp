#include "runner.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "duration.h"
#include "screen/png.h"

namespace sim::script {

namespace fs = std::filesystem;

Runner::Runner(Handheld& hh, Backend& backend, RunOptions opts)
    : hh_(hh), backend_(backend), opts_(std::move(opts)), panel_(hh) {
    if (opts_.slice == 0) opts_.slice = from_ms(5);
    // An application start counts for expect-app-started only after the latest reset.
    hh_.dev.add_reset_listener([this](ResetCause) { app_starts_at_reset_ = hh_.dev.app_starts(); });
}

bool Runner::prepare(const Script& script, std::string* error) {
    for (const Command& c : script.commands) {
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
        std::string why = "cards cannot be loaded in this build";
        std::shared_ptr<Card> card = loader_ ? loader_(c.text, &why) : nullptr;
        if (!card) {
            *error = c.where + ": insert: " + why;
            return false;
        }
        cards_.emplace_back(c.text, std::move(card));
    }
    return true;
}

RunResult Runner::run(const Script& script) {
    wall_start_ = last_progress_ = std::chrono::steady_clock::now();
    start_ = hh_.dev.now();
    limit_ = start_ + opts_.time_limit;
    for (size_t i = 0; i < resets_at_start_.size(); i++) resets_at_start_[i] = hh_.dev.resets(ResetCause(i));
    next_sample_ = start_;
    app_starts_at_reset_ = 0;
    for (const Command& c : script.commands)
        if (c.op == Op::ExpectText || c.op == Op::ExpectNoText || c.op == Op::ExpectAppStarted)
            expectations_.push_back({c.where, c.source, "not run", 0, ""});

    RunResult result;
    after_slice();  // the panel as the run finds it
    size_t e = 0;
    Step step = Step::Done;
    try {
        for (const Command& c : script.commands) {
            bool is_exp = c.op == Op::ExpectText || c.op == Op::ExpectNoText || c.op == Op::ExpectAppStarted;
            step = execute(c, is_exp ? &expectations_[e++] : nullptr, &result.message);
            if (step != Step::Done) break;
        }
        if (script.commands.empty()) step = advance_to(limit_);  // reaching the limit is the whole run
    } catch (const std::exception& ex) {
        step = Step::Error;
        result.message = std::string("the device stopped: ") + ex.what();
    }
    if (step == Step::TimeLimit)
        result.message = "the time limit of " + format_time(opts_.time_limit) + " ran out";
    result.status = step == Step::Done     ? kPassed
                    : step == Step::Failed ? kFailed
                    : step == Step::Error  ? kBadInput
                                           : kTimeLimit;
    screens_.finish(hh_.dev.now(), panel_.lines(), panel_.picture());
    if (progress_shown_) std::fprintf(stderr, "\r\x1b[K");
    wall_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
    if (step == Step::Failed) {
        std::string ignored;
        screenshot("failure.png", &ignored);
    }
    return result;
}

Runner::Step Runner::advance_to(Cycle t) {
    while (hh_.dev.now() < t) {
        Cycle now = hh_.dev.now();
        if (now >= limit_) return Step::TimeLimit;
        Cycle next = std::min({t, limit_, (now / opts_.slice + 1) * opts_.slice});
        backend_.run_until(next);
        after_slice();
    }
    return Step::Done;
}

void Runner::after_slice() {
    Cycle now = hh_.dev.now();
    if (now >= next_sample_) {
        screens_.sample(now, panel_.lines(), panel_.picture());
        next_sample_ = (now / opts_.slice + 1) * opts_.slice;
    }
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

uint64_t Runner::resets(ResetCause c) const { return hh_.dev.resets(c) - resets_at_start_[size_t(c)]; }

bool Runner::app_started_since_reset() const { return hh_.dev.app_starts() > app_starts_at_reset_; }

std::string Runner::out_path(const std::string& name) const { return (fs::path(opts_.out_dir) / name).string(); }

bool Runner::screenshot(const std::string& name, std::string* error) {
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
    return true;
}

std::string Runner::failure_text(const Command& cmd, const std::string& what) {
    std::string s = cmd.where + ": " + cmd.source + "\n  " + what + "\n  the screen showed:\n";
    return s + describe_lines(panel_.lines(), "    ");
}

Runner::Step Runner::expect(const Command& cmd, Expectation* exp, std::string* message) {
    Cycle deadline = hh_.dev.now() + cmd.duration;
    TextQuery q{cmd.text, cmd.x, cmd.y, cmd.color};
    for (;;) {
        bool held = false;
        std::string detail;
        if (cmd.op == Op::ExpectAppStarted) {
            held = app_started_since_reset();
            if (held) detail = "started at " + format_time(*hh_.dev.app_started());
        } else {
            auto found = find_in_lines(panel_.lines(), q);
            held = cmd.op == Op::ExpectText ? found.has_value() : !found;
            if (found)
                detail = "shown at " + std::to_string(found->x) + " " + std::to_string(found->y) + " in " +
                         color_name(found->fg);
        }
        Cycle now = hh_.dev.now();
        if (held || now >= deadline) {
            exp->at = now;
            exp->result = held ? "passed" : "failed";
            if (held) {
                exp->detail = detail;
                return Step::Done;
            }
            std::string what;
            if (cmd.op == Op::ExpectAppStarted)
                what = "the application had not started by " + format_time(now);
            else if (cmd.op == Op::ExpectNoText)
                what = "\"" + cmd.text + "\" is on the screen at " + format_time(now) + " (" + detail + ")";
            else
                what = "\"" + cmd.text + "\" was not on the screen by " + format_time(now);
            exp->detail = what;
            *message = failure_text(cmd, what);
            return Step::Failed;
        }
        Step s = advance_to(std::min(deadline, (now / opts_.slice + 1) * opts_.slice));
        if (s != Step::Done) {
            exp->at = hh_.dev.now();
            exp->detail = "the time limit ran out while waiting";
            return s;
        }
    }
}

Runner::Step Runner::execute(const Command& cmd, Expectation* exp, std::string* message) {
    Device& dev = hh_.dev;
    auto fail_input = [&](const std::string& why) {
        *message = cmd.where + ": " + op_name(cmd.op) + ": " + why;
        return Step::Error;
    };
    switch (cmd.op) {
        case Op::Wait:
            return advance_to(dev.now() + cmd.duration);
        case Op::Press: {
            hh_.buttons.set(cmd.button, true);
            Step s = advance_to(dev.now() + cmd.duration);
            hh_.buttons.set(cmd.button, false);
            return s;
        }
        case Op::Hold:
            hh_.buttons.set(cmd.button, true);
            return Step::Done;
        case Op::Release:
            hh_.buttons.set(cmd.button, false);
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
            return expect(cmd, exp, message);
        case Op::Screenshot: {
            std::string why;
            if (!screenshot(cmd.text, &why)) return fail_input(why);
            return Step::Done;
        }
        case Op::SaveFlash: {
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
        case Op::Echo:
            log_.push_back({dev.now(), cmd.text});
            if (progress_shown_) std::fprintf(stderr, "\r\x1b[K");
            std::printf("%10s  %s\n", format_time(dev.now()).c_str(), cmd.text.c_str());
            std::fflush(stdout);
            return Step::Done;
    }
    return Step::Done;
}

}  // namespace sim::script
