// Power cut at every flash operation of a programming run: just before it, half-way through it
// and just after it. After power returns the device must start the application only from a
// complete, sealed region; nothing outside the region may change; and loading the same file
// again must verify.
#include <cstdio>

#include "parts/card_image.h"
#include "steps.h"
#include "sweeps.h"

namespace campaign {

using sim::Nvm;

namespace {
constexpr double kMidFraction = 0.45;  // leaves a word half-done as well as whole words
}

std::string describe(const CutPoint& c) {
    char b[64];
    std::snprintf(b, sizeof b, "op %llu %s", (unsigned long long)c.op, Nvm::phase_name(c.phase));
    return b;
}

std::vector<uint8_t> card_with(const std::vector<std::pair<std::string, std::string>>& files) {
    sim::CardImageSpec spec;
    spec.sectors_per_cluster = 2;  // 8 MB of FAT16
    for (const auto& [name, text] : files)
        spec.entries.push_back(
            sim::CardEntry::file(name, std::vector<uint8_t>(text.begin(), text.end()), "2024-05-17 10:30:00"));
    std::string err;
    auto img = sim::make_card_image(spec, &err);
    if (img.empty()) std::fprintf(stderr, "plover-campaign: card image: %s\n", err.c_str());
    return img;
}

PowerCutEnv make_powercut_env(const Settings& s, uint32_t app_bytes) {
    PowerCutEnv env;
    env.settings = s;
    env.app_bytes = app_bytes;
    env.app = make_app("NEWAPP.HEX", app_bytes, 1, 16, 8);
    env.old_app = make_app("OLDAPP.HEX", app_bytes, 2, 32, 0);
    env.card = card_with({{env.app.name, env.app.hex}});
    return env;
}

bool measure_run(PowerCutEnv& env, std::string& why) {
    auto outs = run_cases(1, 1, [&](size_t) {
        Outcome o;
        Rig r(env.settings.rig);
        r.set_region(env.old_app.region);
        r.insert(env.card);
        std::string w;
        r.hh.dev.nvm().clear_log();
        uint64_t starts = r.app_starts();
        if (!boot_to_list(r, stem(env.app.name), w) || !load_check(r, w)) {
            set_note(o, "%s", w.c_str());
            return o;
        }
        press_program(r);
        if (!r.run_until([&] { return r.app_starts() > starts; }, kRunWait, from_ms(20))) {
            set_note(o, "the uninterrupted load did not start the application: %s", r.screen().c_str());
            return o;
        }
        o.ok = r.region() == env.app.region;
        if (!o.ok) set_note(o, "the uninterrupted load left another region than the file's");
        o.value = r.hh.dev.nvm().ops_started();
        // The run's order: every page erase first, then the rows, the seal last.
        const auto& log = r.hh.dev.nvm().log();
        for (size_t i = 0; i < log.size() && o.ok; i++) {
            auto want = i < 224 ? Nvm::Kind::PageErase : i + 1 == log.size() ? Nvm::Kind::Word : Nvm::Kind::Row;
            if (log[i].kind != want || !log[i].completed) {
                o.ok = 0;
                set_note(o, "operation %zu of the uninterrupted load is a %s", i, Nvm::kind_name(log[i].kind));
            }
        }
        if (log.size() != o.value) o.ok = 0, set_note(o, "log and count of operations disagree");
        return o;
    });
    const Outcome& o = outs[0];
    if (!o.done || !o.ok) {
        why = o.note;
        return false;
    }
    // Every page erase comes first, then the rows, and the seal is the last operation.
    env.ops = o.value;
    env.kinds.assign(env.ops, Nvm::Kind::Row);
    for (uint64_t i = 0; i < env.ops && i < 224; i++) env.kinds[i] = Nvm::Kind::PageErase;
    if (env.ops) env.kinds.back() = Nvm::Kind::Word;
    return true;
}

namespace {

// After a cut: power comes back without a button. Judges what the device does and what the
// flash holds; false when the device neither started the application nor warned.
bool judge_cut(Rig& r, const PowerCutEnv& env, const std::vector<uint8_t>& outside0, Outcome& o, Boot& boot) {
    r.run_for(from_ms(100));  // off for a moment
    boot = boot_plain(r);
    std::vector<uint8_t> region = r.region();
    bool complete = region == env.app.region || region == env.old_app.region;
    if (boot == Boot::Started && !complete) o.silent_broken = 1;
    if (boot == Boot::Started) o.started = 1;
    if (boot == Boot::Warned) o.warned = 1;
    o.outside_changed += bytes_differing(r.outside_region(), outside0);
    if (env.settings.verbose)
        std::printf("  after the cut: %s; region %s; screen: %s\n",
                    boot == Boot::Started ? "application started" : boot == Boot::Warned ? "warning" : "neither",
                    region == env.app.region       ? "= new application, sealed"
                    : region == env.old_app.region ? "= old application, sealed"
                                                   : "incomplete",
                    r.screen().c_str());
    return boot != Boot::Neither;
}

// From the state after a cut: back to the file list by the way a user would take.
bool back_to_list(Rig& r, Boot boot, const std::string& name, std::string& why) {
    if (boot == Boot::Warned) {
        r.press(sim::Button::B1);  // BOOTLOADER
        return title_to_list(r, name, why);
    }
    return boot_to_list(r, name, why);  // the application runs: power cycle with button 1 held
}

}  // namespace

Outcome run_powercut(const PowerCutEnv& env, const CutPoint& first, const CutPoint* second) {
    Outcome o;
    Rig r(env.settings.rig);
    r.set_region(env.old_app.region);
    std::vector<uint8_t> outside0 = r.outside_region();
    r.insert(env.card);
    Nvm& nvm = r.hh.dev.nvm();
    std::string why, name = stem(env.app.name);
    auto fail = [&](const std::string& w) {
        set_note(o, "%s", w.c_str());
        o.max_wdt_gap = r.hh.dev.wdt().largest_gap();
        o.watchdog_resets = r.watchdog_resets();
        return o;
    };

    nvm.cut_at(first.op, first.phase, kMidFraction);
    if (!boot_to_list(r, name, why) || !load_check(r, why)) return fail(why);
    press_program(r);
    if (!r.run_until([&] { return !r.hh.dev.powered(); }, kRunWait, from_ms(20)))
        return fail("the cut point was not reached: " + r.screen());
    Boot boot;
    if (!judge_cut(r, env, outside0, o, boot)) return fail("after the cut: neither start nor warning: " + r.screen());

    std::vector<const CutPoint*> cuts;
    if (second) cuts.push_back(second);
    cuts.push_back(nullptr);
    for (const CutPoint* cut : cuts) {
        if (!back_to_list(r, boot, name, why) || !load_check(r, why)) return fail("reload: " + why);
        uint64_t starts = r.app_starts();
        if (cut) nvm.cut_at(cut->op, cut->phase, kMidFraction);
        press_program(r);
        if (cut) {
            if (!r.run_until([&] { return !r.hh.dev.powered(); }, kRunWait, from_ms(20)))
                return fail("the second cut point was not reached: " + r.screen());
            if (!judge_cut(r, env, outside0, o, boot))
                return fail("after the second cut: neither start nor warning: " + r.screen());
            continue;
        }
        bool started = r.run_until([&] { return r.app_starts() > starts; }, kRunWait, from_ms(20));
        o.recovered = started && r.region() == env.app.region;
        if (!o.recovered) set_note(o, "the reload did not verify: %s", r.screen().c_str());
        if (env.settings.verbose) std::printf("  reload: %s\n", o.recovered ? "verified and started" : o.note);
    }
    o.outside_changed += bytes_differing(r.outside_region(), outside0);
    o.out_of_region_ops = nvm.outside_app_region() + nvm.misuses().size();
    o.watchdog_resets = r.watchdog_resets();
    o.max_wdt_gap = r.hh.dev.wdt().largest_gap();
    o.ok = !o.silent_broken && o.recovered && !o.outside_changed && !o.out_of_region_ops && !o.watchdog_resets;
    if (!o.ok && !o.note[0])
        set_note(o, "silent start %d, outside bytes %llu, outside ops %llu, watchdog resets %llu", o.silent_broken,
                 (unsigned long long)o.outside_changed, (unsigned long long)o.out_of_region_ops,
                 (unsigned long long)o.watchdog_resets);
    return o;
}

}  // namespace campaign
