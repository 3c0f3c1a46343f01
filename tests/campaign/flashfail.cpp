// A flash operation that fails, at every operation of a programming run and in each way the
// flash can fail (an error bit, low voltage, bits left unprogrammed without an error). The
// loader must stop with its error screen and never seal what it did not write, never start a
// region other than the file's without warning, never touch flash outside the region, and
// loading the same file again (the fault gone) must verify.
#include <algorithm>
#include <cstdio>

#include "steps.h"
#include "sweeps.h"

namespace campaign {

using sim::Nvm;

std::vector<Nvm::Fault> flash_faults() {
    return {{Nvm::FaultKind::WriteError, 0xFFFFFFFF}, {Nvm::FaultKind::LowVoltage, 0xFFFFFFFF},
            {Nvm::FaultKind::Unprogrammed, 0x00000100}};
}

Outcome run_flash_fault(const PowerCutEnv& env, uint64_t op, const Nvm::Fault& fault) {
    Outcome o;
    Rig r(env.settings.rig);
    r.set_region(env.old_app.region);
    std::vector<uint8_t> outside0 = r.outside_region();
    r.insert(env.card);
    Nvm& nvm = r.hh.dev.nvm();
    std::string why, name = stem(env.app.name);
    auto finish = [&](bool ok) {
        o.outside_changed += bytes_differing(r.outside_region(), outside0);
        o.out_of_region_ops = nvm.outside_app_region() + nvm.misuses().size();
        o.watchdog_resets = r.watchdog_resets();
        o.max_wdt_gap = r.hh.dev.wdt().largest_gap();
        o.ok = ok && !o.silent_broken && !o.sealed_incomplete && !o.outside_changed && !o.out_of_region_ops &&
               !o.watchdog_resets;
        if (!o.ok && !o.note[0])
            set_note(o, "silent start %d, sealed %d, outside bytes %llu, outside ops %llu, watchdog resets %llu",
                     o.silent_broken, o.sealed_incomplete, (unsigned long long)o.outside_changed,
                     (unsigned long long)o.out_of_region_ops, (unsigned long long)o.watchdog_resets);
        return o;
    };
    if (!boot_to_list(r, name, why) || !load_check(r, why)) return set_note(o, "%s", why.c_str()), finish(false);
    uint64_t starts = r.app_starts();
    nvm.fail_at(op, fault);
    press_program(r);
    bool stopped = false, started = false;
    r.run_until(
        [&] {
            started = r.app_starts() > starts;
            stopped = r.shows("Flash erase error") || r.shows("Flash write error") || r.shows("Flash verify error") ||
                      r.shows("WARNING!");
            return started || stopped;
        },
        kRunWait, from_ms(20));
    if (nvm.faults_fired() == 0) return set_note(o, "the fault never fired: %s", r.screen().c_str()), finish(false);
    std::vector<uint8_t> region = r.region();
    if (started) {
        o.started = 1;
        if (region != env.app.region) o.silent_broken = 1;
    } else if (stopped) {
        o.warned = 1;
        // A seal that holds over anything but the file's image would start it at the next boot.
        if (region != env.app.region && region != env.old_app.region && sum_word(region) == region_sum(region))
            o.sealed_incomplete = 1;
    } else {
        return set_note(o, "neither a start nor an error screen: %s", r.screen().c_str()), finish(false);
    }
    if (env.settings.verbose)
        std::printf("  after the %s at operation %llu: %s; screen: %s\n", Nvm::fault_name(fault.kind),
                    (unsigned long long)op, started ? "started" : "stopped", r.screen().c_str());
    // The fault gone: the same file again verifies and starts.
    if (!boot_to_list(r, name, why) || !load_check(r, why)) return set_note(o, "reload: %s", why.c_str()), finish(false);
    starts = r.app_starts();
    press_program(r);
    bool again = r.run_until([&] { return r.app_starts() > starts; }, kRunWait, from_ms(20));
    o.recovered = again && r.region() == env.app.region;
    if (!o.recovered) set_note(o, "the reload did not verify: %s", r.screen().c_str());
    return finish(o.recovered);
}

}  // namespace campaign
