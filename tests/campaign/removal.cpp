// The card taken out at every SD command of the load check and of the programming run. The
// title screen must come back at the first tick the loader samples the card as absent, the
// checksum word must never be programmed over incomplete input, the watchdog must not fire, and
// the card put back in must be mounted again from the first attempt and load.
#include "parts/sdcard.h"
#include "steps.h"
#include "sweeps.h"

namespace campaign {

namespace {

// A card that leaves the slot the moment it has received SD command number `at` (counted
// from the first command it ever gets), before it answers.
class LeavesAtCommand : public sim::Card {
public:
    LeavesAtCommand(Rig& r, std::shared_ptr<sim::SdCard> card, uint64_t at) : r_(r), card_(std::move(card)), at_(at) {}
    uint32_t exchange(uint32_t mosi, unsigned bits, bool selected) override {
        uint32_t ones = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
        if (gone_) return ones;
        uint32_t v = card_->exchange(mosi, bits, selected);
        if (card_->total_commands() > at_) {
            gone_ = true;
            removed_at_ = r_.now();
            r_.hh.panel.clear_byte_log();  // to see when the title screen's drawing starts
            r_.hh.panel.log_bytes(true);
            r_.hh.dev.schedule(r_.now(), sim::EventClass::Input, [this] { r_.remove_card(); });
            return ones;
        }
        return v;
    }
    void clocking(const sim::SpiClocking& how) override { card_->clocking(how); }
    bool gone() const { return gone_; }
    Cycle removed_at() const { return removed_at_; }
    uint64_t commands() const { return card_->total_commands(); }

private:
    Rig& r_;
    std::shared_ptr<sim::SdCard> card_;
    uint64_t at_;
    bool gone_ = false;
    Cycle removed_at_ = 0;
};

constexpr uint64_t kNever = ~uint64_t(0);
constexpr uint8_t kFirstInitCommand = 0xFD;  // the command lock, first of the panel's set-up

}  // namespace

RemovalEnv make_removal_env(const Settings& s) {
    RemovalEnv env;
    env.settings = s;
    // Records of 64 bytes: the file spans several sectors and clusters.
    env.app = make_app("NEWAPP.HEX", s.long_form ? 24000 : 3000, 3, 64, 8);
    env.card = card_with({{"README.TXT", "not a HEX file\n"}, {env.app.name, env.app.hex}});
    return env;
}

bool measure_commands(RemovalEnv& env, std::string& why) {
    auto outs = run_cases(1, 1, [&](size_t) {
        Outcome o;
        Rig r(env.settings.rig);
        auto card = std::make_shared<sim::SdCard>(r.hh.dev, env.card);
        auto probe = std::make_shared<LeavesAtCommand>(r, card, kNever);
        r.insert(probe);
        std::string w;
        if (!boot_to_list(r, stem(env.app.name), w)) return set_note(o, "%s", w.c_str()), o;
        o.value = probe->commands();
        if (!load_check(r, w)) return set_note(o, "%s", w.c_str()), o;
        o.delay = probe->commands();
        uint64_t starts = r.app_starts();
        press_program(r);
        if (!r.run_until([&] { return r.app_starts() > starts; }, kRunWait, from_ms(20)))
            return set_note(o, "the load did not start the application: %s", r.screen().c_str()), o;
        o.outside_changed = probe->commands();
        o.ok = r.region() == env.app.region;
        return o;
    });
    if (!outs[0].done || !outs[0].ok) {
        why = outs[0].note;
        return false;
    }
    env.cmd_load = outs[0].value;
    env.cmd_program = outs[0].delay;
    env.cmd_end = outs[0].outside_changed;
    return true;
}

Outcome run_removal(const RemovalEnv& env, uint64_t cmd) {
    Outcome o;
    Rig r(env.settings.rig);
    auto card = std::make_shared<sim::SdCard>(r.hh.dev, env.card);
    auto probe = std::make_shared<LeavesAtCommand>(r, card, cmd);
    r.insert(probe);
    std::string why, name = stem(env.app.name);
    auto finish = [&](bool ok) {
        o.watchdog_resets = r.watchdog_resets();
        o.max_wdt_gap = r.hh.dev.wdt().largest_gap();
        o.out_of_region_ops = r.hh.dev.nvm().outside_app_region() + r.hh.dev.nvm().misuses().size();
        o.ok = ok && !o.watchdog_resets && !o.sealed_incomplete && !o.out_of_region_ops;
        if (!o.ok && !o.note[0])
            set_note(o, "watchdog resets %llu, sealed over incomplete input %d", (unsigned long long)o.watchdog_resets,
                     o.sealed_incomplete);
        return o;
    };
    if (!boot_to_list(r, name, why)) return set_note(o, "%s", why.c_str()), finish(false);
    uint64_t starts = r.app_starts();
    r.press(sim::Button::B4);  // LOAD
    bool confirmed = false;
    r.run_until(
        [&] {
            confirmed = r.shows("change your mind!");
            return probe->gone() || confirmed;
        },
        kScreenWait, from_ms(2));
    if (!probe->gone() && confirmed) {
        press_program(r);
        r.run_until([&] { return probe->gone() || r.app_starts() > starts; }, kRunWait, from_ms(2));
    }
    if (!probe->gone()) return set_note(o, "the card was never taken out: %s", r.screen().c_str()), finish(false);
    // The title screen, at the first tick that samples the card as absent.
    Cycle t0 = probe->removed_at();
    if (!r.run_until([&] { return r.shows("Tavik's Quillmate"); }, kScreenWait, from_ms(1)))
        return set_note(o, "no title screen after the removal: %s", r.screen().c_str()), finish(false);
    o.measured = 1;
    o.delay = r.now() - t0;
    // The title starts with a clear, which begins with the panel's first initialisation command.
    r.hh.panel.log_bytes(false);
    for (const auto& b : r.hh.panel.byte_log())
        if (b.command && b.value == kFirstInitCommand) {
            o.value = b.at - t0;
            break;
        }
    std::vector<uint8_t> region = r.region();
    uint32_t word = sum_word(region);
    if (word != 0xFFFFFFFF && region != env.app.region) o.sealed_incomplete = 1;
    if (r.app_starts() > starts) o.started = 1;
    if (env.settings.verbose)
        std::printf("  removed at %.3f s, title drawn from %.1f ms to %.1f ms later; checksum word %08X; screen: %s\n",
                    t0 / 24e6, o.value / 24000.0, o.delay / 24000.0, word, r.screen().c_str());

    // The card back in: mounted at the first attempt, loaded, verified.
    r.insert(std::make_shared<sim::SdCard>(r.hh.dev, env.card));
    bool listed = false, failed_mount = false;
    r.run_until(
        [&] {
            failed_mount = failed_mount || r.shows("Card mount fail");
            listed = r.shows(name);
            return listed;
        },
        kScreenWait, from_ms(2));
    if (!listed || failed_mount)
        return set_note(o, "card back in: %s", failed_mount ? "a mount attempt failed" : r.screen().c_str()),
               finish(false);
    if (!load_check(r, why)) return set_note(o, "card back in: %s", why.c_str()), finish(false);
    starts = r.app_starts();
    press_program(r);
    bool started = r.run_until([&] { return r.app_starts() > starts; }, kRunWait, from_ms(20));
    o.recovered = started && r.region() == env.app.region;
    if (!o.recovered) set_note(o, "card back in: the load did not verify: %s", r.screen().c_str());
    return finish(o.recovered);
}

}  // namespace campaign
