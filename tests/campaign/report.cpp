#include "report.h"

#include <chrono>
#include <cstdio>

namespace campaign {

namespace {
using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
std::string num(uint64_t v) { return std::to_string(v); }
std::string ms(uint64_t cycles) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f ms", double(cycles) / 24000.0);
    return b;
}
constexpr uint64_t kWatchdogHalf = 1024ull * 24000;  // half of the 2.048 s period, in cycles
// A removal is seen at the first tick after the blocking step under way; the failing read ends
// that step at once, and the title screen takes one panel clear to draw.
constexpr uint64_t kTitleDelay = 100ull * 24000;
}  // namespace

void Report::figure(const std::string& sweep, const std::string& what, const std::string& value) {
    rows_.push_back({sweep, what, value, "", false, true});
}

void Report::goal(const std::string& sweep, const std::string& what, uint64_t value, uint64_t g, bool at_most) {
    rows_.push_back({sweep, what, num(value), (at_most ? "<= " : ">= ") + num(g), true,
                     at_most ? value <= g : value >= g});
}

void Report::goal_all(const std::string& sweep, const std::string& what, uint64_t value, uint64_t of) {
    rows_.push_back({sweep, what, num(value) + " of " + num(of), "all", true, value == of});
}

std::vector<Outcome> Report::run(const std::string& sweep, size_t n, const std::function<Outcome(size_t)>& fn,
                                 const std::function<std::string(size_t)>& name, size_t sample) {
    if (sample == 0) sample = 1;
    std::vector<Outcome> outs;
    if (replay_ >= 0) {
        if (size_t(replay_) >= n) {
            std::fprintf(stderr, "plover-campaign: %s has cases 0 to %zu\n", sweep.c_str(), n ? n - 1 : 0);
            setup_failed_ = true;
            return outs;
        }
        std::printf("%s case %lld: %s\n", sweep.c_str(), replay_, name(size_t(replay_)).c_str());
        Outcome o = fn(size_t(replay_));
        o.done = 1;
        std::printf("  result: %s%s%s\n", o.ok ? "passed" : "FAILED", o.note[0] ? ": " : "", o.note);
        std::printf("  largest watchdog gap %s, watchdog resets %llu, bytes changed outside %llu\n",
                    ms(o.max_wdt_gap).c_str(), (unsigned long long)o.watchdog_resets,
                    (unsigned long long)o.outside_changed);
        outs.assign(1, o);
        return outs;
    }
    auto t0 = Clock::now();
    std::vector<size_t> picked;
    for (size_t i = 0; i < n; i += sample) picked.push_back(i);
    outs = run_cases(picked.size(), s_.jobs, [&](size_t j) { return fn(picked[j]); });
    double secs = seconds_since(t0);
    size_t failed = 0;
    for (size_t j = 0; j < outs.size(); j++) {
        if (outs[j].done && outs[j].ok) continue;
        failed++;
        size_t i = picked[j];
        if (failures_shown_ < 40 || s_.verbose) {
            failures_shown_++;
            std::printf("FAILED %s case %zu (%s): %s\n", sweep.c_str(), i, name(i).c_str(), outs[j].note);
        }
    }
    if (sample > 1) figure(sweep, "cases run (every " + num(sample) + "th of " + num(n) + ")", num(picked.size()));
    char b[96];
    std::snprintf(b, sizeof b, "%.1f s wall, %u workers", secs, s_.jobs);
    figure(sweep, "time taken", b);
    goal(sweep, "cases failed (replay with --sweep " + sweep + " --replay N)", failed, 0);
    std::fprintf(stderr, "%s: %zu of %zu cases in %.1f s\n", sweep.c_str(), picked.size(), n, secs);
    return outs;
}

void Report::watchdog_figures(const std::string& sweep, const std::vector<Outcome>& outs) {
    uint64_t gap = 0, resets = 0, crashed = 0;
    for (const auto& o : outs) {
        if (!o.done) crashed++;
        gap = std::max(gap, o.max_wdt_gap);
        resets += o.watchdog_resets;
    }
    if (gap > worst_gap_) worst_gap_ = gap, worst_gap_where_ = sweep;
    goal(sweep, "crashes and hangs of a worker", crashed, 0);
    figure(sweep, "largest gap between watchdog clears", ms(gap));
    goal(sweep, "watchdog resets not expected", resets, 0);
}

void Report::run_sweep(const std::string& name) {
    auto t0 = Clock::now();
    if (name == "powercut") powercut();
    else if (name == "twocuts") twocuts();
    else if (name == "removal") removal();
    else if (name == "hostile") hostile();
    else if (name == "watchdog") watchdog();
    (void)t0;
}

void Report::powercut() {
    // The short form loads a small application at every cut point; the long form one that
    // fills the region.
    PowerCutEnv env = make_powercut_env(s_, s_.long_form ? kRegionSize : 1000);
    std::string why;
    if (!measure_run(env, why)) {
        std::printf("FAILED powercut: the uninterrupted load: %s\n", why.c_str());
        setup_failed_ = true;
        return;
    }
    std::vector<CutPoint> cuts;
    for (uint64_t k = 0; k < env.ops; k++)
        for (auto p : {sim::Nvm::CutPhase::Before, sim::Nvm::CutPhase::Middle, sim::Nvm::CutPhase::After})
            cuts.push_back({k, p});
    auto outs = run(
        "powercut", cuts.size(), [&](size_t i) { return run_powercut(env, cuts[i], nullptr); },
        [&](size_t i) {
            return describe(cuts[i]) + " (" + sim::Nvm::kind_name(env.kinds[cuts[i].op]) + ") of " + num(env.ops);
        },
        s_.sample);
    if (replay_ >= 0) return;
    uint64_t silent = 0, outside = 0, ops_out = 0, recovered = 0, warned = 0, started = 0;
    for (const auto& o : outs) {
        silent += o.silent_broken, outside += o.outside_changed, ops_out += o.out_of_region_ops;
        recovered += o.recovered, warned += o.warned, started += o.started;
    }
    const std::string sw = "powercut";
    figure(sw, "application bytes, flash operations per load", num(env.app_bytes) + ", " + num(env.ops));
    figure(sw, "cut points tried", num(outs.size()));
    figure(sw, "after the cut: started / warned", num(started) + " / " + num(warned));
    goal(sw, "silent starts of a broken image", silent, 0);
    goal(sw, "bytes changed outside the region", outside, 0);
    goal(sw, "flash operations outside the region", ops_out, 0);
    goal_all(sw, "recoveries that verified", recovered, outs.size());
    watchdog_figures(sw, outs);
}

void Report::twocuts() {
    PowerCutEnv env = make_powercut_env(s_, 1000);
    std::string why;
    if (!measure_run(env, why)) {
        std::printf("FAILED twocuts: the uninterrupted load: %s\n", why.c_str());
        setup_failed_ = true;
        return;
    }
    // Cut points that stand for the run's stretches: the first, a middle and the last page
    // erase, the first, a middle and the last row, and the seal.
    uint64_t rows = env.ops - 225;
    std::vector<uint64_t> ops = {0, 111, 223, 224, 224 + rows / 2, 223 + rows, env.ops - 1};
    using P = sim::Nvm::CutPhase;
    std::vector<P> phases = s_.long_form ? std::vector<P>{P::Before, P::Middle, P::After} : std::vector<P>{P::Middle};
    std::vector<std::pair<CutPoint, CutPoint>> pairs;
    for (uint64_t a : ops)
        for (P pa : phases)
            for (uint64_t b : ops)
                for (P pb : phases) pairs.push_back({{a, pa}, {b, pb}});
    auto outs = run(
        "twocuts", pairs.size(), [&](size_t i) { return run_powercut(env, pairs[i].first, &pairs[i].second); },
        [&](size_t i) { return describe(pairs[i].first) + ", then " + describe(pairs[i].second); }, s_.sample);
    if (replay_ >= 0) return;
    uint64_t silent = 0, outside = 0, ops_out = 0, recovered = 0;
    for (const auto& o : outs)
        silent += o.silent_broken, outside += o.outside_changed, ops_out += o.out_of_region_ops, recovered += o.recovered;
    const std::string sw = "twocuts";
    figure(sw, "pairs of cut points tried", num(outs.size()));
    goal(sw, "silent starts of a broken image", silent, 0);
    goal(sw, "bytes changed outside the region", outside, 0);
    goal(sw, "flash operations outside the region", ops_out, 0);
    goal_all(sw, "recoveries that verified", recovered, outs.size());
    watchdog_figures(sw, outs);
}
void Report::removal() {
    RemovalEnv env = make_removal_env(s_);
    std::string why;
    if (!measure_commands(env, why)) {
        std::printf("FAILED removal: the uninterrupted load: %s\n", why.c_str());
        setup_failed_ = true;
        return;
    }
    size_t n = env.cmd_end - env.cmd_load;
    auto outs = run(
        "removal", n, [&](size_t i) { return run_removal(env, env.cmd_load + i); },
        [&](size_t i) {
            uint64_t c = env.cmd_load + i;
            return "SD command " + num(c) + (c < env.cmd_program ? " (load check)" : " (programming run)");
        },
        s_.sample);
    if (replay_ >= 0) return;
    uint64_t sealed = 0, recovered = 0, worst = 0, ops_out = 0;
    for (const auto& o : outs) {
        sealed += o.sealed_incomplete, recovered += o.recovered, ops_out += o.out_of_region_ops;
        if (o.measured) worst = std::max(worst, o.delay);
    }
    const std::string sw = "removal";
    figure(sw, "SD commands of the load check, of the programming run",
           num(env.cmd_program - env.cmd_load) + ", " + num(env.cmd_end - env.cmd_program));
    figure(sw, "removals tried", num(outs.size()));
    rows_.push_back({sw, "largest delay from removal to the title screen", ms(worst), "<= " + ms(kTitleDelay), true,
                     worst <= kTitleDelay});
    goal(sw, "seals programmed over incomplete input", sealed, 0);
    goal(sw, "flash operations outside the region", ops_out, 0);
    goal_all(sw, "loads that verified after the card went back in", recovered, outs.size());
    watchdog_figures(sw, outs);
}
void Report::hostile() {
    auto hex = hex_grammar_cases();
    auto cards = corrupt_card_cases(s_);
    size_t n = hex.size() + cards.size();
    auto outs = run(
        "hostile", n,
        [&](size_t i) { return i < hex.size() ? run_hostile_hex(s_, hex[i]) : run_card_case(s_, cards[i - hex.size()]); },
        [&](size_t i) {
            if (i < hex.size()) return "HEX: " + hex[i].name + " -> " + hex[i].after_load +
                                       (hex[i].after_program.empty() ? "" : ", " + hex[i].after_program);
            const CardCase& c = cards[i - hex.size()];
            return "card: " + c.name + " -> " + c.expect + (c.program ? ", " + c.expect_after : "");
        },
        s_.sample);
    if (replay_ >= 0) return;
    uint64_t hex_ok = 0, card_ok = 0, outside = 0, ops_out = 0, silent = 0, sealed = 0, hex_run = 0;
    for (size_t j = 0; j < outs.size(); j++) {
        size_t i = j * (s_.sample ? s_.sample : 1);
        bool is_hex = i < hex.size();
        hex_run += is_hex;
        if (outs[j].done && outs[j].ok) (is_hex ? hex_ok : card_ok)++;
        outside += outs[j].outside_changed, ops_out += outs[j].out_of_region_ops;
        silent += outs[j].silent_broken, sealed += outs[j].sealed_incomplete;
    }
    const std::string sw = "hostile";
    goal_all(sw, "HEX grammar cases with their meant outcome", hex_ok, hex_run);
    goal_all(sw, "corrupt-card cases with their meant outcome", card_ok, outs.size() - hex_run);
    goal(sw, "silent starts of a broken image", silent, 0);
    goal(sw, "seals programmed over incomplete input", sealed, 0);
    goal(sw, "bytes changed outside the region", outside, 0);
    goal(sw, "flash operations outside the region", ops_out, 0);
    watchdog_figures(sw, outs);
}

void Report::watchdog() {
    auto faults = mount_faults();
    auto outs = run(
        "watchdog", faults.size(), [&](size_t i) { return run_mount_fault(s_, faults[i]); },
        [&](size_t i) { return "FSInit: " + faults[i].name; });
    if (replay_ >= 0) return;
    const std::string sw = "watchdog";
    for (size_t i = 0; i < outs.size(); i++)
        figure(sw, "FSInit, " + faults[i].name + ": largest gap; time to list or give-up",
               ms(outs[i].max_wdt_gap) + "; " + ms(outs[i].delay));
    watchdog_figures(sw, outs);
}

int Report::finish() {
    if (replay_ >= 0) return setup_failed_ ? 1 : 0;
    if (!worst_gap_where_.empty()) {
        rows_.push_back({"all", "largest gap between watchdog clears (" + worst_gap_where_ + ")", ms(worst_gap_),
                         "<= " + ms(kWatchdogHalf), true, worst_gap_ <= kWatchdogHalf});
    }
    size_t w0 = 5, w1 = 6, w2 = 5, w3 = 4;
    for (const auto& r : rows_) {
        w0 = std::max(w0, r.sweep.size()), w1 = std::max(w1, r.figure.size());
        w2 = std::max(w2, r.value.size()), w3 = std::max(w3, r.goal.size());
    }
    bool all = !setup_failed_;
    std::printf("\n%-*s  %-*s  %*s  %-*s  %s\n", int(w0), "sweep", int(w1), "figure", int(w2), "value", int(w3),
                "goal", "met");
    for (const auto& r : rows_) {
        if (r.judged && !r.met) all = false;
        std::printf("%-*s  %-*s  %*s  %-*s  %s\n", int(w0), r.sweep.c_str(), int(w1), r.figure.c_str(), int(w2),
                    r.value.c_str(), int(w3), r.goal.c_str(), r.judged ? (r.met ? "yes" : "NO") : "");
    }
    std::printf("\n%s\n", all ? "every goal met" : "SOME GOALS NOT MET");
    return all ? 0 : 1;
}

}  // namespace campaign
