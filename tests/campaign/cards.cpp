// Corrupt and misbehaving cards: what the loader shows for each, and how long the watchdog goes
// without a clear while the mount (FSInit) fights with a card that does not answer as it should.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "steps.h"
#include "sweeps.h"

namespace campaign {

namespace {

std::vector<uint8_t> noise(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 7;
    for (auto& b : v) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = uint8_t(x);
    }
    return v;
}

// The block of the card that holds the first bytes of `text`.
uint32_t block_of(const std::vector<uint8_t>& image, const std::string& text) {
    auto it = std::search(image.begin(), image.end(), text.begin(), text.end());
    return it == image.end() ? 0 : uint32_t((it - image.begin()) / 512);
}

TestApp card_app() { return make_app("GOOD.HEX", 3000, 5, 32, 0); }

}  // namespace

std::vector<CardCase> corrupt_card_cases(const Settings&) {
    std::vector<CardCase> t;
    TestApp app = card_app();
    std::vector<uint8_t> good = card_with({{app.name, app.hex}});
    t.push_back({"no FAT volume (random bytes)", noise(4u << 20, 1), {}, "I give up!", false, "", ""});
    {
        auto img = good;
        std::memset(img.data() + 510, 0, 2);  // boot signature gone
        t.push_back({"boot sector without its signature", img, {}, "I give up!", false, "", ""});
    }
    {
        auto img = good;
        std::memset(img.data() + 11, 0, 2);  // bytes per sector 0
        t.push_back({"bytes per sector 0", img, {}, "I give up!", false, "", ""});
    }
    {
        auto img = good;
        img[13] = 0;  // sectors per cluster 0
        t.push_back({"sectors per cluster 0", img, {}, "I give up!", false, "", ""});
    }
    t.push_back({"FAT volume without HEX files", card_with({{"README.TXT", "hello\n"}}), {}, "No .HEX files found", false,
                 "", ""});
    t.push_back({"empty HEX file", card_with({{"EMPTY.HEX", ""}}), {}, "Read Err", false, "", ""});
    sim::SdCardOptions o;
    o.never_ready = true;
    t.push_back({"card never ready", good, o, "I give up!", false, "", ""});
    o = {};
    o.no_response = true;
    t.push_back({"card never answers", good, o, "I give up!", false, "", ""});
    o = {};
    o.busy_forever = true;
    t.push_back({"block data never comes", good, o, "I give up!", false, "", ""});
    o = {};
    o.error_at_block = block_of(good, app.hex.substr(0, 40));
    t.push_back({"error token on the file's first block", good, o, "Read Err", false, "", ""});
    o = {};
    o.error_at_block = block_of(good, app.hex.substr(2048, 40)) + 1;
    t.push_back({"error token on a later block of the file", good, o, "App code ID OK", true, "File/read error", ""});
    o = {};
    o.high_capacity = false;
    t.push_back({"standard-capacity card (byte addresses)", good, o, "App code ID OK", true, "started", ""});
    o = {};
    o.response_delay = 8;
    o.access_delay = sim::from_ms(50);
    t.push_back({"slow card (8 bytes to answer, 50 ms per block)", good, o, "App code ID OK", true, "started", ""});
    return t;
}

Outcome run_card_case(const Settings& s, const CardCase& c) {
    Outcome o;
    Rig r(s.rig);
    TestApp app = card_app();
    r.insert(c.image, c.opts);
    boot_loader(r);
    bool ok = true;
    // The list, then LOAD, unless the mount itself is meant to end the case.
    bool at_list = r.run_until([&] { return r.shows(".HEX file") || r.shows(c.expect); }, from_ms(8000), from_ms(20));
    if (at_list && !r.shows(c.expect)) {
        r.press(sim::Button::B4);
        at_list = r.wait_text(c.expect, from_ms(8000));
    }
    if (!at_list) {
        ok = false;
        set_note(o, "meant \"%s\", screen: %s", c.expect.c_str(), r.screen().c_str());
    }
    if (ok && c.program) {
        uint64_t starts = r.app_starts();
        press_program(r);
        bool done = r.run_until(
            [&] { return r.app_starts() > starts || r.shows("File/read error") || r.shows("WARNING!"); }, kRunWait,
            from_ms(20));
        std::string got = r.app_starts() > starts ? "started" : r.shows("File/read error") ? "File/read error" : "other";
        if (!done || got != c.expect_after) {
            ok = false;
            set_note(o, "after PROGRAM meant %s, got %s: %s", c.expect_after.c_str(), got.c_str(), r.screen().c_str());
        }
        if (got == "started" && r.region() != app.region) ok = false, set_note(o, "the region differs from the file");
        std::vector<uint8_t> region = r.region();
        if (got == "File/read error" && region[kSumWord - kAppBase] != 0xFF) o.sealed_incomplete = 1;
    }
    if (s.verbose) std::printf("  screen: %s\n", r.screen().c_str());
    o.out_of_region_ops = r.hh.dev.nvm().outside_app_region() + r.hh.dev.nvm().misuses().size();
    o.watchdog_resets = r.watchdog_resets();
    o.max_wdt_gap = r.hh.dev.wdt().largest_gap();
    o.ok = ok && !o.out_of_region_ops && !o.watchdog_resets && !o.sealed_incomplete;
    if (!o.ok && !o.note[0])
        set_note(o, "outside ops %llu, watchdog resets %llu", (unsigned long long)o.out_of_region_ops,
                 (unsigned long long)o.watchdog_resets);
    return o;
}

std::vector<MountFault> mount_faults() {
    std::vector<MountFault> f;
    f.push_back({"good card", {}, false});
    sim::SdCardOptions o;
    o.never_ready = true;
    f.push_back({"never ready", o, false});
    o = {};
    o.no_response = true;
    f.push_back({"no response", o, false});
    o = {};
    o.busy_forever = true;
    f.push_back({"block data never comes", o, false});
    o = {};
    o.error_at_block = 0;
    f.push_back({"error token on block 0", o, false});
    o = {};
    o.ready_after = sim::from_ms(450);
    f.push_back({"slow to become ready (450 ms)", o, false});
    o = {};
    o.response_delay = 8;
    o.access_delay = sim::from_ms(90);
    f.push_back({"slow answers (8 bytes, 90 ms per block)", o, false});
    f.push_back({"random bytes instead of a volume", {}, true});
    return f;
}

// Mounts with the fault: power on with button 1 held, a card in the slot, and runs until the
// list or "I give up!" shows. The watchdog's largest gap covers everything from the moment the
// loader has seen the button.
Outcome run_mount_fault(const Settings& s, const MountFault& f) {
    Outcome o;
    Rig r(s.rig);
    TestApp app = card_app();
    r.insert(f.no_card_image ? noise(4u << 20, 9) : card_with({{app.name, app.hex}}), f.opts);
    boot_loader(r);
    r.hh.dev.wdt().clear_statistics();  // from here on: the title, the mount attempts and what follows
    Cycle t0 = r.now();
    bool ended = r.run_until([&] { return r.shows(".HEX file") || r.shows("I give up!"); }, from_ms(20000), from_ms(20));
    o.measured = 1;
    o.delay = r.now() - t0;
    o.value = r.shows("I give up!") ? 4 : 0;
    if (s.verbose) std::printf("  after %.0f ms: %s\n", o.delay / 24000.0, r.screen().c_str());
    o.watchdog_resets = r.watchdog_resets();
    o.max_wdt_gap = r.hh.dev.wdt().largest_gap();
    o.ok = ended && !o.watchdog_resets;
    if (!o.ok) set_note(o, "%s; watchdog resets %llu", ended ? "ended" : "neither list nor give-up in 20 s",
                        (unsigned long long)o.watchdog_resets);
    return o;
}

}  // namespace campaign

namespace campaign {

// Cards that flip bits: every block read may come out with one bit flipped (at a rate, from a
// seed), its CRC16 telling (the card's link) or matching the flipped data (an error inside the
// card that only the HEX checksums can see). Whatever the loader then shows, it must never
// start or seal anything but the file's image, nor touch flash outside the region.
Outcome run_bit_flips(const Settings& s, uint64_t seed, bool crc_matches) {
    Outcome o;
    TestApp app = make_app("FLIPS.HEX", 3000, 7, 32, 0);
    Rig r(s.rig);
    std::vector<uint8_t> outside0 = r.outside_region();
    sim::SdCardOptions opts;
    opts.flips.rate = 0.15;
    opts.flips.seed = seed;
    opts.flips.crc_matches = crc_matches;
    auto card = r.insert(card_with({{app.name, app.hex}}), opts);
    std::string why;
    uint64_t starts = r.app_starts();
    // As a user would: to the list, LOAD, PROGRAM, as far as each screen comes.
    if (boot_to_list(r, stem(app.name), why) && load_check(r, why)) {
        press_program(r);
        r.run_until([&] { return r.app_starts() > starts || r.shows("error") || r.shows("WARNING!"); }, kRunWait,
                    from_ms(20));
    } else {
        r.run_for(from_ms(500));
    }
    std::vector<uint8_t> region = r.region();
    bool erased = std::all_of(region.begin(), region.end(), [](uint8_t b) { return b == 0xFF; });
    o.started = r.app_starts() > starts;
    if (o.started && region != app.region) o.silent_broken = 1;
    if (!erased && region != app.region && sum_word(region) == region_sum(region)) o.sealed_incomplete = 1;
    o.value = card->flipped_reads();
    o.outside_changed = bytes_differing(r.outside_region(), outside0);
    o.out_of_region_ops = r.hh.dev.nvm().outside_app_region() + r.hh.dev.nvm().misuses().size();
    o.watchdog_resets = r.watchdog_resets();
    o.max_wdt_gap = r.hh.dev.wdt().largest_gap();
    if (s.verbose)
        std::printf("  %llu reads flipped; %s; screen: %s\n", (unsigned long long)o.value,
                    o.started ? "started" : "not started", r.screen().c_str());
    o.ok = !o.silent_broken && !o.sealed_incomplete && !o.outside_changed && !o.out_of_region_ops && !o.watchdog_resets;
    if (!o.ok)
        set_note(o, "silent start %d, sealed %d, outside bytes %llu, outside ops %llu, watchdog resets %llu; %s",
                 o.silent_broken, o.sealed_incomplete, (unsigned long long)o.outside_changed,
                 (unsigned long long)o.out_of_region_ops, (unsigned long long)o.watchdog_resets, r.screen().c_str());
    return o;
}

}  // namespace campaign
