#include "report.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "steps.h"

namespace campaign {

namespace {

using Clock = std::chrono::steady_clock;
using sim::Nvm;

std::string num(uint64_t v) { return std::to_string(v); }
std::string ms(uint64_t cycles) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f ms", double(cycles) / 24000.0);
    return b;
}
constexpr uint64_t kWatchdogHalf = 1024ull * 24000;  // half of the 2.048 s period, in cycles
// A removal is seen at the first tick after the blocking step under way, which the failing
// read ends at once: the title screen's drawing starts within one tick (10.003 ms) and a
// little for that read.
constexpr uint64_t kTitleStart = 11ull * 24000;

// A sweep ready to run: how many cases, how to run and name one, the set-up's figures.
struct Plan {
    size_t n = 0;
    std::function<Outcome(size_t)> run;
    std::function<std::string(size_t)> name;
    std::map<std::string, uint64_t> facts;
    std::string failure;
};

Plan plan_powercut(const Settings& s) {
    Plan p;
    // The short form loads a small application at every cut point; the long form one that
    // fills the region.
    auto env = std::make_shared<PowerCutEnv>(make_powercut_env(s, s.long_form ? kRegionSize : 1000));
    if (!measure_run(*env, p.failure)) {
        p.failure = "the uninterrupted load: " + p.failure;
        return p;
    }
    auto cuts = std::make_shared<std::vector<CutPoint>>();
    for (uint64_t k = 0; k < env->ops; k++)
        for (auto ph : {Nvm::CutPhase::Before, Nvm::CutPhase::Middle, Nvm::CutPhase::After}) cuts->push_back({k, ph});
    p.n = cuts->size();
    p.run = [env, cuts](size_t i) { return run_powercut(*env, (*cuts)[i], nullptr); };
    p.name = [env, cuts](size_t i) {
        const CutPoint& c = (*cuts)[i];
        return describe(c) + " (" + Nvm::kind_name(env->kinds[c.op]) + ") of " + num(env->ops);
    };
    p.facts = {{"application bytes", env->app_bytes}, {"flash operations per load", env->ops}};
    return p;
}

Plan plan_twocuts(const Settings& s) {
    Plan p;
    auto env = std::make_shared<PowerCutEnv>(make_powercut_env(s, 1000));
    if (!measure_run(*env, p.failure)) {
        p.failure = "the uninterrupted load: " + p.failure;
        return p;
    }
    // Cut points that stand for the run's stretches: the first, a middle and the last page
    // erase, the first, a middle and the last row, and the seal.
    uint64_t rows = env->ops - 225;
    std::vector<uint64_t> ops = {0, 111, 223, 224, 224 + rows / 2, 223 + rows, env->ops - 1};
    using P = Nvm::CutPhase;
    std::vector<P> phases = s.long_form ? std::vector<P>{P::Before, P::Middle, P::After} : std::vector<P>{P::Middle};
    auto pairs = std::make_shared<std::vector<std::pair<CutPoint, CutPoint>>>();
    for (uint64_t a : ops)
        for (P pa : phases)
            for (uint64_t b : ops)
                for (P pb : phases) pairs->push_back({{a, pa}, {b, pb}});
    p.n = pairs->size();
    p.run = [env, pairs](size_t i) { return run_powercut(*env, (*pairs)[i].first, &(*pairs)[i].second); };
    p.name = [pairs](size_t i) { return describe((*pairs)[i].first) + ", then " + describe((*pairs)[i].second); };
    return p;
}

Plan plan_flashfail(const Settings& s) {
    Plan p;
    auto env = std::make_shared<PowerCutEnv>(make_powercut_env(s, s.long_form ? kRegionSize : 1000));
    if (!measure_run(*env, p.failure)) {
        p.failure = "the uninterrupted load: " + p.failure;
        return p;
    }
    auto faults = std::make_shared<std::vector<Nvm::Fault>>(flash_faults());
    p.n = env->ops * faults->size();
    p.run = [env, faults](size_t i) { return run_flash_fault(*env, i / faults->size(), (*faults)[i % faults->size()]); };
    p.name = [env, faults](size_t i) {
        uint64_t op = i / faults->size();
        return std::string(Nvm::fault_name((*faults)[i % faults->size()].kind)) + " at op " + num(op) + " (" +
               Nvm::kind_name(env->kinds[op]) + ") of " + num(env->ops);
    };
    p.facts = {{"application bytes", env->app_bytes}, {"flash operations per load", env->ops}};
    return p;
}

Plan plan_bitflips(const Settings& s) {
    Plan p;
    constexpr size_t kSeeds = 24;
    p.n = 2 * kSeeds;
    p.run = [s](size_t i) { return run_bit_flips(s, i / 2 + 1, i % 2); };
    p.name = [](size_t i) {
        return "seed " + num(i / 2 + 1) + (i % 2 ? ", CRC matching the flipped data" : ", CRC telling");
    };
    return p;
}

Plan plan_largecards(const Settings& s) {
    Plan p;
    p.n = large_card_count();
    p.run = [s](size_t i) { return run_large_card(s, i); };
    p.name = [](size_t i) { return large_card_name(i); };
    return p;
}

Plan plan_removal(const Settings& s) {
    Plan p;
    auto env = std::make_shared<RemovalEnv>(make_removal_env(s));
    if (!measure_commands(*env, p.failure)) {
        p.failure = "the uninterrupted load: " + p.failure;
        return p;
    }
    p.n = env->cmd_end - env->cmd_load;
    p.run = [env](size_t i) { return run_removal(*env, env->cmd_load + i); };
    p.name = [env](size_t i) {
        uint64_t c = env->cmd_load + i;
        return "SD command " + num(c) + (c < env->cmd_program ? " (load check)" : " (programming run)");
    };
    p.facts = {{"SD commands of the load check", env->cmd_program - env->cmd_load},
               {"SD commands of the programming run", env->cmd_end - env->cmd_program}};
    return p;
}

Plan plan_hostile(const Settings& s) {
    Plan p;
    auto hex = std::make_shared<std::vector<HostileCase>>(hex_grammar_cases());
    auto cards = std::make_shared<std::vector<CardCase>>(corrupt_card_cases(s));
    p.n = hex->size() + cards->size();
    p.run = [s, hex, cards](size_t i) {
        return i < hex->size() ? run_hostile_hex(s, (*hex)[i]) : run_card_case(s, (*cards)[i - hex->size()]);
    };
    p.name = [hex, cards](size_t i) {
        if (i < hex->size()) {
            const HostileCase& c = (*hex)[i];
            return "HEX: " + c.name + " -> " + c.after_load + (c.after_program.empty() ? "" : ", " + c.after_program);
        }
        const CardCase& c = (*cards)[i - hex->size()];
        return "card: " + c.name + " -> " + c.expect + (c.program ? ", " + c.expect_after : "");
    };
    p.facts = {{"HEX grammar cases", hex->size()}};
    return p;
}

Plan plan_watchdog(const Settings& s) {
    Plan p;
    auto faults = std::make_shared<std::vector<MountFault>>(mount_faults());
    p.n = faults->size();
    p.run = [s, faults](size_t i) { return run_mount_fault(s, (*faults)[i]); };
    p.name = [faults](size_t i) { return "FSInit: " + (*faults)[i].name; };
    return p;
}

Plan plan(const Settings& s, const std::string& sweep) {
    if (sweep == "powercut") return plan_powercut(s);
    if (sweep == "twocuts") return plan_twocuts(s);
    if (sweep == "removal") return plan_removal(s);
    if (sweep == "flashfail") return plan_flashfail(s);
    if (sweep == "bitflips") return plan_bitflips(s);
    if (sweep == "largecards") return plan_largecards(s);
    if (sweep == "hostile") return plan_hostile(s);
    return plan_watchdog(s);
}

// --- the table ---

struct Row {
    std::string cpu, sweep, figure, value, goal;
    bool judged = false, met = true;
};

class Table {
public:
    explicit Table(const SweepRun& r) : cpu_(r.cpu), sweep_(r.sweep) {}
    Table(std::string cpu, std::string sweep) : cpu_(std::move(cpu)), sweep_(std::move(sweep)) {}
    void figure(const std::string& what, const std::string& value) {
        rows.push_back({cpu_, sweep_, what, value, "", false, true});
    }
    void goal(const std::string& what, uint64_t value, uint64_t g, bool at_most = true) {
        rows.push_back({cpu_, sweep_, what, num(value), (at_most ? "<= " : ">= ") + num(g), true,
                        at_most ? value <= g : value >= g});
    }
    void goal_all(const std::string& what, uint64_t value, uint64_t of) {
        rows.push_back({cpu_, sweep_, what, num(value) + " of " + num(of), "all", true, value == of});
    }
    void goal_ms(const std::string& what, uint64_t value, uint64_t g) {
        rows.push_back({cpu_, sweep_, what, ms(value), "<= " + ms(g), true, value <= g});
    }
    std::vector<Row> rows;

private:
    std::string cpu_, sweep_;
};

// What every sweep's cases add up to.
struct Sums {
    uint64_t silent = 0, outside = 0, ops_out = 0, recovered = 0, warned = 0, started = 0, sealed = 0;
    uint64_t gap = 0, resets = 0, crashed = 0, failed = 0;
};

Sums sums_of(const SweepRun& r) {
    Sums t;
    for (const Outcome& o : r.outs) {
        t.silent += o.silent_broken, t.outside += o.outside_changed, t.ops_out += o.out_of_region_ops;
        t.recovered += o.recovered, t.warned += o.warned, t.started += o.started, t.sealed += o.sealed_incomplete;
        t.gap = std::max(t.gap, o.max_wdt_gap), t.resets += o.watchdog_resets;
        t.crashed += !o.done, t.failed += !(o.done && o.ok);
    }
    return t;
}

uint64_t fact(const SweepRun& r, const std::string& name) {
    auto it = r.facts.find(name);
    return it == r.facts.end() ? 0 : it->second;
}

void common_rows(const SweepRun& r, Table& t, const Sums& s, bool merged) {
    size_t chosen = (r.cases + r.sample - 1) / r.sample;
    if (!merged && r.shards.size() == 1 && r.shards[0].count > 1) {
        const Shard& sh = r.shards[0];
        chosen = chosen / sh.count + (sh.index <= chosen % sh.count);
        t.figure("shard", sh.text());
    }
    if (r.sample > 1) t.figure("cases run (every " + num(r.sample) + "th of " + num(r.cases) + ")", num(r.outs.size()));
    if (r.outs.size() != chosen) t.goal("chosen cases that no merged shard ran", chosen - r.outs.size(), 0);
    char b[128];
    if (r.shards.size() > 1)
        std::snprintf(b, sizeof b, "%.1f s wall (longest of %zu shards), %u workers", r.wall, r.shards.size(), r.workers);
    else
        std::snprintf(b, sizeof b, "%.1f s wall, %u workers", r.wall, r.workers);
    t.figure("time taken", b);
    t.goal("cases failed (replay with --sweep " + r.sweep + " --replay N)", s.failed, 0);
}

void watchdog_rows(Table& t, const Sums& s) {
    t.goal("crashes and hangs of a worker", s.crashed, 0);
    t.figure("largest gap between watchdog clears (or to a reset)", ms(s.gap));
    t.goal("watchdog resets not expected", s.resets, 0);
}

void powercut_rows(const SweepRun& r, Table& t, const Sums& s) {
    t.figure("application bytes, flash operations per load",
             num(fact(r, "application bytes")) + ", " + num(fact(r, "flash operations per load")));
    t.figure("cut points tried", num(r.outs.size()));
    t.figure("after the cut: started / warned", num(s.started) + " / " + num(s.warned));
    t.goal("silent starts of a broken image", s.silent, 0);
    t.goal("bytes changed outside the region", s.outside, 0);
    t.goal("flash operations outside the region", s.ops_out, 0);
    t.goal_all("recoveries that verified", s.recovered, r.outs.size());
}

void twocuts_rows(const SweepRun& r, Table& t, const Sums& s) {
    t.figure("pairs of cut points tried", num(r.outs.size()));
    t.goal("silent starts of a broken image", s.silent, 0);
    t.goal("bytes changed outside the region", s.outside, 0);
    t.goal("flash operations outside the region", s.ops_out, 0);
    t.goal_all("recoveries that verified", s.recovered, r.outs.size());
}

void flashfail_rows(const SweepRun& r, Table& t, const Sums& s) {
    t.figure("application bytes, flash operations per load",
             num(fact(r, "application bytes")) + ", " + num(fact(r, "flash operations per load")));
    t.figure("failed operations tried", num(r.outs.size()));
    t.figure("after the failure: error screen / started", num(s.warned) + " / " + num(s.started));
    t.goal("silent starts of a broken image", s.silent, 0);
    t.goal("seals programmed over a failed run", s.sealed, 0);
    t.goal("bytes changed outside the region", s.outside, 0);
    t.goal("flash operations outside the region", s.ops_out, 0);
    t.goal_all("reloads that verified", s.recovered, r.outs.size());
}

void bitflips_rows(const SweepRun& r, Table& t, const Sums& s) {
    uint64_t flipped = 0;
    for (const Outcome& o : r.outs) flipped += o.value;
    t.figure("cards tried; block reads flipped; loads that started", num(r.outs.size()) + "; " + num(flipped) + "; " +
                                                                      num(s.started));
    t.goal("silent starts of a broken image", s.silent, 0);
    t.goal("seals over anything but the file", s.sealed, 0);
    t.goal("bytes changed outside the region", s.outside, 0);
    t.goal("flash operations outside the region", s.ops_out, 0);
}

void largecards_rows(const SweepRun& r, Table& t, const Sums& s) {
    for (size_t j = 0; j < r.outs.size(); j++)
        t.figure(r.names[j] + ": largest gap; started after",
                 ms(r.outs[j].max_wdt_gap) + "; " + (r.outs[j].measured ? ms(r.outs[j].delay) : "-"));
    t.goal_all("cards whose application started", s.started, r.outs.size());
    t.goal("silent starts of a wrong image", s.silent, 0);
    t.goal("bytes changed outside the region", s.outside, 0);
    t.goal("flash operations outside the region", s.ops_out, 0);
}

void removal_rows(const SweepRun& r, Table& t, const Sums& s) {
    uint64_t start = 0, whole = 0;
    for (const Outcome& o : r.outs)
        if (o.measured) start = std::max(start, o.value), whole = std::max(whole, o.delay);
    t.figure("SD commands of the load check, of the programming run",
             num(fact(r, "SD commands of the load check")) + ", " + num(fact(r, "SD commands of the programming run")));
    t.figure("removals tried", num(r.outs.size()));
    t.goal_ms("largest delay from removal to the title screen's first byte", start, kTitleStart);
    t.figure("largest delay from removal to the title screen shown (its clear is 32 KB)", ms(whole));
    t.goal("seals programmed over incomplete input", s.sealed, 0);
    t.goal("flash operations outside the region", s.ops_out, 0);
    t.goal_all("loads that verified after the card went back in", s.recovered, r.outs.size());
}

void hostile_rows(const SweepRun& r, Table& t, const Sums& s) {
    uint64_t hex_cases = fact(r, "HEX grammar cases"), hex_run = 0, hex_ok = 0, card_ok = 0;
    for (size_t j = 0; j < r.outs.size(); j++) {
        bool is_hex = r.index[j] < hex_cases;
        hex_run += is_hex;
        if (r.outs[j].done && r.outs[j].ok) (is_hex ? hex_ok : card_ok)++;
    }
    t.goal_all("HEX grammar cases with their meant outcome", hex_ok, hex_run);
    t.goal_all("corrupt-card cases with their meant outcome", card_ok, r.outs.size() - hex_run);
    t.goal("silent starts of a broken image", s.silent, 0);
    t.goal("seals programmed over incomplete input", s.sealed, 0);
    t.goal("bytes changed outside the region", s.outside, 0);
    t.goal("flash operations outside the region", s.ops_out, 0);
}

void watchdog_sweep_rows(const SweepRun& r, Table& t, const Sums&) {
    for (size_t j = 0; j < r.outs.size(); j++)
        t.figure(r.names[j] + ": largest gap; time to list or give-up",
                 ms(r.outs[j].max_wdt_gap) + "; " + ms(r.outs[j].delay));
}

void rows_of(const SweepRun& r, Table& t, bool merged) {
    if (!r.setup_failure.empty()) {
        t.goal("set-up failures (" + r.setup_failure + ")", 1, 0);
        return;
    }
    Sums s = sums_of(r);
    common_rows(r, t, s, merged);
    if (r.sweep == "powercut") powercut_rows(r, t, s);
    else if (r.sweep == "twocuts") twocuts_rows(r, t, s);
    else if (r.sweep == "removal") removal_rows(r, t, s);
    else if (r.sweep == "flashfail") flashfail_rows(r, t, s);
    else if (r.sweep == "bitflips") bitflips_rows(r, t, s);
    else if (r.sweep == "largecards") largecards_rows(r, t, s);
    else if (r.sweep == "hostile") hostile_rows(r, t, s);
    else watchdog_sweep_rows(r, t, s);
    watchdog_rows(t, s);
}

}  // namespace

bool Shard::parse(const std::string& text) {
    size_t k = 0, n = 0;
    char end;
    if (std::sscanf(text.c_str(), "%zu/%zu%c", &k, &n, &end) != 2 || n == 0 || k == 0 || k > n) return false;
    index = k, count = n;
    return true;
}

SweepRun run_sweep(const Settings& s, const std::string& name, const Shard& shard) {
    SweepRun r;
    r.cpu = s.rig.cpu, r.sweep = name, r.sample = s.sample ? s.sample : 1, r.shards = {shard};
    auto t0 = Clock::now();
    Plan p = plan(s, name);
    r.cases = p.n;
    r.facts = p.facts;
    r.setup_failure = p.failure;
    if (!p.failure.empty()) return r;
    for (size_t i = 0, j = 0; i < p.n; i += r.sample, j++)
        if (j % shard.count == shard.index - 1) r.index.push_back(i);
    r.outs = run_cases(r.index.size(), s.jobs, [&](size_t j) { return p.run(r.index[j]); });
    for (size_t i : r.index) r.names.push_back(p.name(i));
    r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    r.workers = s.jobs;
    std::fprintf(stderr, "%s on %s: %zu of %zu cases in %.1f s\n", name.c_str(), r.cpu.c_str(), r.index.size(), p.n,
                 r.wall);
    return r;
}

int replay(const Settings& s, const std::string& name, size_t n) {
    Plan p = plan(s, name);
    if (!p.failure.empty()) {
        std::printf("FAILED %s: %s\n", name.c_str(), p.failure.c_str());
        return 1;
    }
    if (n >= p.n) {
        std::fprintf(stderr, "plover-campaign: %s has cases 0 to %zu\n", name.c_str(), p.n ? p.n - 1 : 0);
        return 2;
    }
    std::printf("%s case %zu on %s: %s\n", name.c_str(), n, s.rig.cpu.c_str(), p.name(n).c_str());
    Outcome o = p.run(n);
    std::printf("  result: %s%s%s\n", o.ok ? "passed" : "FAILED", o.note[0] ? ": " : "", o.note);
    std::printf("  largest watchdog gap %s, watchdog resets %llu, bytes changed outside %llu\n", ms(o.max_wdt_gap).c_str(),
                (unsigned long long)o.watchdog_resets, (unsigned long long)o.outside_changed);
    return o.ok ? 0 : 1;
}

// --- JSON ---

namespace {

nlohmann::json outcome_json(const Outcome& o) {
    return {{"done", o.done}, {"ok", o.ok}, {"silent_broken", o.silent_broken}, {"recovered", o.recovered},
            {"warned", o.warned}, {"started", o.started}, {"sealed_incomplete", o.sealed_incomplete},
            {"measured", o.measured}, {"outside_changed", o.outside_changed},
            {"out_of_region_ops", o.out_of_region_ops}, {"watchdog_resets", o.watchdog_resets},
            {"max_wdt_gap", o.max_wdt_gap}, {"delay", o.delay}, {"value", o.value}, {"note", o.note}};
}

Outcome outcome_of(const nlohmann::json& j) {
    Outcome o;
    o.done = j.at("done"), o.ok = j.at("ok"), o.silent_broken = j.at("silent_broken"), o.recovered = j.at("recovered");
    o.warned = j.at("warned"), o.started = j.at("started"), o.sealed_incomplete = j.at("sealed_incomplete");
    o.measured = j.at("measured"), o.outside_changed = j.at("outside_changed");
    o.out_of_region_ops = j.at("out_of_region_ops"), o.watchdog_resets = j.at("watchdog_resets");
    o.max_wdt_gap = j.at("max_wdt_gap"), o.delay = j.at("delay"), o.value = j.at("value");
    set_note(o, "%s", j.at("note").get<std::string>().c_str());
    return o;
}

}  // namespace

std::string to_json(const std::vector<SweepRun>& runs) {
    nlohmann::json all = nlohmann::json::array();
    for (const SweepRun& r : runs) {
        nlohmann::json cases = nlohmann::json::array();
        for (size_t j = 0; j < r.outs.size(); j++) {
            nlohmann::json c = outcome_json(r.outs[j]);
            c["case"] = r.index[j];
            c["replay"] = "--cpu " + r.cpu + " --sweep " + r.sweep + " --replay " + num(r.index[j]);
            c["name"] = r.names[j];
            cases.push_back(std::move(c));
        }
        nlohmann::json shards = nlohmann::json::array();
        for (const Shard& s : r.shards) shards.push_back(s.text());
        all.push_back({{"cpu", r.cpu}, {"sweep", r.sweep}, {"cases", r.cases}, {"sample", r.sample},
                       {"shards", shards}, {"facts", r.facts}, {"wall_s", r.wall}, {"workers", r.workers},
                       {"setup_failure", r.setup_failure}, {"results", cases}});
    }
    return nlohmann::json{{"plover_campaign", 1}, {"sweeps", all}}.dump(1) + "\n";
}

bool from_json(const std::string& text, std::vector<SweepRun>& runs, std::string& why) {
    try {
        nlohmann::json doc = nlohmann::json::parse(text);
        if (doc.value("plover_campaign", 0) != 1) {
            why = "not a plover-campaign result file";
            return false;
        }
        for (const auto& j : doc.at("sweeps")) {
            SweepRun r;
            r.cpu = j.at("cpu"), r.sweep = j.at("sweep"), r.cases = j.at("cases"), r.sample = j.at("sample");
            for (const auto& s : j.at("shards")) {
                Shard sh;
                if (!sh.parse(s.get<std::string>())) throw std::runtime_error("bad shard " + s.get<std::string>());
                r.shards.push_back(sh);
            }
            r.facts = j.at("facts").get<std::map<std::string, uint64_t>>();
            r.wall = j.at("wall_s"), r.workers = j.at("workers"), r.setup_failure = j.at("setup_failure");
            for (const auto& c : j.at("results")) {
                r.index.push_back(c.at("case"));
                r.names.push_back(c.at("name"));
                r.outs.push_back(outcome_of(c));
            }
            if (r.sample == 0) throw std::runtime_error("sample 0");
            runs.push_back(std::move(r));
        }
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
    return true;
}

bool merge_runs(std::vector<SweepRun>& runs, std::string& why) {
    std::vector<SweepRun> merged;
    for (SweepRun& r : runs) {
        auto it = std::find_if(merged.begin(), merged.end(),
                               [&](const SweepRun& m) { return m.cpu == r.cpu && m.sweep == r.sweep; });
        if (it == merged.end()) {
            merged.push_back(std::move(r));
            continue;
        }
        SweepRun& m = *it;
        if (m.cases != r.cases || m.sample != r.sample || m.facts != r.facts) {
            why = r.sweep + " on " + r.cpu + ": the shards were run with different settings or builds";
            return false;
        }
        if (m.setup_failure.empty()) m.setup_failure = r.setup_failure;
        m.shards.insert(m.shards.end(), r.shards.begin(), r.shards.end());
        m.wall = std::max(m.wall, r.wall), m.workers += r.workers;
        m.index.insert(m.index.end(), r.index.begin(), r.index.end());
        m.outs.insert(m.outs.end(), r.outs.begin(), r.outs.end());
        m.names.insert(m.names.end(), r.names.begin(), r.names.end());
    }
    for (SweepRun& m : merged) {
        std::vector<size_t> order(m.index.size());
        for (size_t j = 0; j < order.size(); j++) order[j] = j;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return m.index[a] < m.index[b]; });
        SweepRun sorted = m;
        for (size_t j = 0; j < order.size(); j++) {
            sorted.index[j] = m.index[order[j]], sorted.outs[j] = m.outs[order[j]], sorted.names[j] = m.names[order[j]];
            if (j && sorted.index[j] == sorted.index[j - 1]) {
                why = m.sweep + " on " + m.cpu + ": case " + num(sorted.index[j]) + " is in two shards";
                return false;
            }
        }
        m = std::move(sorted);
    }
    runs = std::move(merged);
    return true;
}

int print_table(const std::vector<SweepRun>& runs, bool merged) {
    std::vector<Row> rows;
    std::map<std::string, std::pair<uint64_t, std::string>> worst;  // per backend: gap, sweep
    int shown = 0;
    for (const SweepRun& r : runs) {
        for (size_t j = 0; j < r.outs.size(); j++) {
            if (r.outs[j].done && r.outs[j].ok) continue;
            if (shown++ < 40)
                std::printf("FAILED %s case %zu on %s (%s): %s\n", r.sweep.c_str(), r.index[j], r.cpu.c_str(),
                            r.names[j].c_str(), r.outs[j].note);
        }
        if (!r.setup_failure.empty()) std::printf("FAILED %s on %s: %s\n", r.sweep.c_str(), r.cpu.c_str(), r.setup_failure.c_str());
        Table t(r);
        rows_of(r, t, merged);
        rows.insert(rows.end(), t.rows.begin(), t.rows.end());
        auto& w = worst[r.cpu];
        uint64_t gap = sums_of(r).gap;
        if (w.second.empty() || gap > w.first) w = {gap, r.sweep};
    }
    if (shown > 40) std::printf("... and %d more failed cases\n", shown - 40);
    for (const auto& [cpu, w] : worst) {
        Table t(cpu, "all");
        t.goal_ms("largest gap between watchdog clears (" + w.second + ")", w.first, kWatchdogHalf);
        rows.insert(rows.end(), t.rows.begin(), t.rows.end());
    }
    size_t w0 = 3, w1 = 5, w2 = 6, w3 = 5, w4 = 4;
    for (const auto& r : rows) {
        w0 = std::max(w0, r.cpu.size()), w1 = std::max(w1, r.sweep.size()), w2 = std::max(w2, r.figure.size());
        w3 = std::max(w3, r.value.size()), w4 = std::max(w4, r.goal.size());
    }
    bool all = !runs.empty();
    std::printf("\n%-*s  %-*s  %-*s  %*s  %-*s  %s\n", int(w0), "cpu", int(w1), "sweep", int(w2), "figure", int(w3),
                "value", int(w4), "goal", "met");
    for (const auto& r : rows) {
        if (r.judged && !r.met) all = false;
        std::printf("%-*s  %-*s  %-*s  %*s  %-*s  %s\n", int(w0), r.cpu.c_str(), int(w1), r.sweep.c_str(), int(w2),
                    r.figure.c_str(), int(w3), r.value.c_str(), int(w4), r.goal.c_str(),
                    r.judged ? (r.met ? "yes" : "NO") : "");
    }
    std::printf("\n%s\n", all ? "every goal met" : "SOME GOALS NOT MET");
    return all ? 0 : 1;
}

}  // namespace campaign
