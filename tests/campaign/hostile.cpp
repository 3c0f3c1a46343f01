// Hostile input: a table of HEX files that break the grammar in every way the reader and the
// load sequence meet, and a table of corrupt or misbehaving cards, each with the outcome the
// loader is meant to give. Every case also checks that no flash operation is aimed outside the
// application region and that the watchdog never fires.
#include <cstdio>

#include "parts/card_image.h"
#include "steps.h"
#include "sweeps.h"

namespace campaign {

namespace {

using R = HexRecord;

std::string lines(const std::vector<R>& recs) { return hex_text(recs); }

// The configuration records, an ELA record for the program flash segment, `body`, and the
// end-of-file record.
std::string file_of(const std::vector<R>& body, bool eof = true) {
    std::vector<R> recs = config_records();
    recs.insert(recs.end(), body.begin(), body.end());
    if (eof) recs.push_back({1, 0, {}});
    return lines(recs);
}

std::vector<uint8_t> bytes(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(first + i);
    return v;
}

const R kEla1D00{4, 0, {0x1D, 0x00}};
const R kEla1D03{4, 0, {0x1D, 0x03}};
const R kEla1D04{4, 0, {0x1D, 0x04}};
const R kEla1FC0{4, 0, {0x1F, 0xC0}};
const R kEntryRec{0, 0x9000, {0x80, 0xBF, 0x08, 0x3C, 0x01, 0x00, 0x09, 0x24, 0x08, 0x00, 0x09, 0xAD, 0xFE, 0xFF, 0x00, 0x10}};

// Expected bytes of a record at `addr` (physical) with data `d`.
std::vector<std::pair<uint32_t, uint8_t>> at(uint32_t addr, const std::vector<uint8_t>& d) {
    std::vector<std::pair<uint32_t, uint8_t>> v;
    for (size_t i = 0; i < d.size(); i++) v.push_back({addr + uint32_t(i), d[i]});
    return v;
}
std::vector<std::pair<uint32_t, uint8_t>> erased(uint32_t addr, uint32_t n) {
    return at(addr, std::vector<uint8_t>(n, 0xFF));
}
template <class... T>
std::vector<std::pair<uint32_t, uint8_t>> all(T... parts) {
    std::vector<std::pair<uint32_t, uint8_t>> v;
    (v.insert(v.end(), parts.begin(), parts.end()), ...);
    return v;
}

const char* kOk = "App code ID OK";
const char* kReadErr = "Read Err";
const char* kNoUserId = "No User ID";

}  // namespace

std::vector<HostileCase> hex_grammar_cases() {
    std::vector<HostileCase> t;
    auto d16 = bytes(16, 0x10);
    auto d128 = bytes(128, 0x01);
    // --- record lengths ---
    t.push_back({"valid file (reference)", file_of({kEla1D00, kEntryRec, {0, 0x9010, d16}}), kOk, "started",
                 at(0x1D009010, d16)});
    t.push_back({"length 128 in the region", file_of({kEla1D00, {0, 0x9001, d128}}), kOk, "started",
                 all(at(0x1D009001, d128), erased(0x1D009000, 1), erased(0x1D009081, 1))});
    {
        std::string bad = lines(config_records());
        bad.insert(bad.find(":04"), ":81000000" + std::string(260, '0') + "\r\n");
        t.push_back({"length 129 before the App ID record", bad, kReadErr, "", {}});
    }
    {
        std::string f = file_of({kEla1D00, kEntryRec});
        f.insert(f.rfind(":00000001"), ":FF900000" + std::string(512, '1') + "\r\n");
        t.push_back({"length 255 while programming", f, kOk, "read error", at(0x1D009000, kEntryRec.data)});
    }
    {
        std::string f = lines(config_records());
        f.insert(f.find(":04"), ":G0000000\r\n");
        t.push_back({"length field not hex", f, kReadErr, "", {}});
    }
    {
        // The record claims 16 bytes and holds 8: the reader takes the next line's start as data.
        std::string f = file_of({kEla1D00, kEntryRec});
        f.insert(f.rfind(":00000001"), ":10902000" + std::string(16, 'A') + "00\r\n");
        t.push_back({"length larger than the data", f, kOk, "read error", {}});
    }
    {
        std::string f = file_of({kEla1D00, kEntryRec});
        f.insert(f.rfind(":00000001"), ":02902000AABBCCDDEEFF00\r\n");  // 2 bytes claimed, 6 present
        t.push_back({"length smaller than the data", f, kOk, "read error", erased(0x1D009020, 6)});
    }
    // --- characters ---
    {
        std::string f = file_of({kEla1D00, kEntryRec, {0, 0x9010, d16}});
        size_t p = f.find(":10901000") + 9;
        f[p + 2] = 'x';  // second data byte
        t.push_back({"non-hex character in a data field", f, kOk, "read error", erased(0x1D009010, 16)});
    }
    {
        std::string f = file_of({kEla1D00, kEntryRec, {0, 0x9010, d16}});
        size_t p = f.find(":10901000");
        f[p + 4] = 'Z';  // address field
        t.push_back({"non-hex character in an address field", f, kOk, "read error", erased(0x1D009010, 16)});
    }
    {
        std::string f = file_of({kEla1D00, kEntryRec});
        f.insert(f.rfind(":00000001"), ":10902007" + std::string(34, '0') + "\r\n");
        t.push_back({"record type 07", f, kOk, "read error", erased(0x1D009020, 16)});
    }
    {
        std::string f = file_of({kEla1D00, kEntryRec, {0, 0x9010, d16}});
        std::string lower = f;
        for (char& c : lower)
            if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
        t.push_back({"lower-case digits", lower, kOk, "started", at(0x1D009010, d16)});
    }
    {
        std::string f = file_of({kEla1D00, kEntryRec, {0, 0x9010, d16}});
        size_t p = f.find(":10901000") + 9 + 32;
        f[p] = f[p] == '0' ? '1' : '0';  // checksum digit
        t.push_back({"wrong record checksum", f, kOk, "read error", erased(0x1D009010, 16)});
    }
    {
        // An odd digit count: a digit short; the reader takes the line end as the last digit.
        std::string f = file_of({kEla1D00, kEntryRec});
        f.insert(f.rfind(":00000001"), ":0490200011223344" "5\r\n");  // 4 bytes, checksum one digit
        t.push_back({"odd number of digits", f, kOk, "read error", erased(0x1D009020, 4)});
    }
    {
        std::string f = file_of({kEla1D00, kEntryRec, {0, 0x9010, d16}});
        size_t p = f.find(":10901000");
        f.erase(p, 1);  // the colon
        t.push_back({"missing colon on a data record", f, kOk, "started", erased(0x1D009010, 16)});
    }
    {
        std::string f = file_of({kEla1D00, kEntryRec});
        f.erase(f.rfind(":00000001"), 1);
        t.push_back({"missing colon on the end-of-file record", f, kOk, "read error", at(0x1D009000, kEntryRec.data)});
    }
    {
        std::string f = lines(config_records());
        f.erase(f.find(":040BF000"), 1);  // the App ID record
        t.push_back({"missing colon on the App ID record", f + lines({kEla1D00, kEntryRec, {1, 0, {}}}), kNoUserId, "", {}});
    }
    {
        std::string f = file_of({kEla1D00, kEntryRec, {0, 0x9010, d16}});
        f.insert(f.find(":10901000"), std::string(100000, 'q') + "\r\n");
        t.push_back({"very long line of text between records", f, kOk, "started", at(0x1D009010, d16)});
    }
    {
        std::string f = file_of({kEla1D00, kEntryRec, {0, 0x9010, d16}});
        size_t p = f.find(":10901000") + 9 + 34;
        f.insert(p, std::string(5000, '7'));  // digits run on past the record
        t.push_back({"very long record line", f, kOk, "started", at(0x1D009010, d16)});
    }
    t.push_back({"no colon at all", std::string(3000, 'A') + "\r\n", kReadErr, "", {}});
    t.push_back({"empty file", "", kReadErr, "", {}});
    // --- record types ---
    t.push_back({"type 02 before the App ID record", lines({{2, 0, {0x10, 0x00}}}) + file_of({kEla1D00, kEntryRec}),
                 kReadErr, "", {}});
    t.push_back({"type 02 while programming", file_of({kEla1D00, kEntryRec, {2, 0, {0, 0}}, {0, 0x9010, d16}}), kOk,
                 "read error", all(at(0x1D009000, kEntryRec.data), erased(0x1D009010, 16))});
    for (uint8_t type : {3, 5}) {  // start addresses: passed over
        char name[64];
        std::snprintf(name, sizeof name, "type %02u while programming", type);
        t.push_back({name, file_of({kEla1D00, kEntryRec, {type, 0, {0, 0, 0x90, 0}}, {0, 0x9010, d16}}), kOk,
                     "started", all(at(0x1D009000, kEntryRec.data), at(0x1D009010, d16))});
    }
    t.push_back({"type 01 with data (ends the run, its data not programmed)",
                 file_of({kEla1D00, kEntryRec, {1, 0x9010, d16}}), kOk, "started", erased(0x1D009010, 16)});
    t.push_back({"two type 04 records in a row", file_of({kEla1D00, {4, 0, {0x1D, 0x01}}, {0, 0x0000, d16}, kEla1D00, kEntryRec}),
                 kOk, "started", at(0x1D010000, d16)});
    t.push_back({"type 04 without data", file_of({kEla1D00, kEntryRec, {4, 0, {}}, {0, 0x9010, d16}}), kOk, "read error", erased(0x1D009010, 16)});
    t.push_back({"zero-length data record (passed over)", file_of({kEla1D00, kEntryRec, {0, 0x9400, {}}, {0, 0x9010, d16}}),
                 kOk, "started", all(at(0x1D009000, kEntryRec.data), at(0x1D009010, d16))});
    // --- addresses at the region's edges ---
    t.push_back({"data below the region (bootloader flash)",
                 file_of({{4, 0, {0x1D, 0x00}}, {0, 0x7FF0, d16}, {0, 0x0000, d16}, kEntryRec}), kOk, "started",
                 erased(0x1D008000, 16)});
    t.push_back({"record straddling the region's start", file_of({kEla1D00, {0, 0x7FF8, d16}, kEntryRec}), kOk,
                 "started", erased(0x1D008000, 8)});
    t.push_back({"record at the region's first byte", file_of({kEla1D00, {0, 0x8000, d16}, kEntryRec}), kOk, "started",
                 at(0x1D008000, d16)});
    t.push_back({"record ending just below the checksum word", file_of({kEla1D00, kEntryRec, kEla1D03, {0, 0xFFEC, d16}}),
                 kOk, "started", at(0x1D03FFEC, d16)});
    t.push_back({"record over the checksum word", file_of({kEla1D00, kEntryRec, kEla1D03, {0, 0xFFF0, d16}}), kOk,
                 "refused", erased(0x1D03FFF0, 16)});
    t.push_back({"record running past the region's end", file_of({kEla1D00, kEntryRec, kEla1D03, {0, 0xFFF8, d16}}), kOk,
                 "refused", erased(0x1D03FFF8, 8)});
    t.push_back({"128-byte record at the region's last row", file_of({kEla1D00, kEntryRec, kEla1D03, {0, 0xFF80, bytes(124, 1)}}),
                 kOk, "started", at(0x1D03FF80, bytes(124, 1))});
    t.push_back({"record at the region's end (0x1D040000)", file_of({kEla1D00, kEntryRec, kEla1D04, {0, 0x0000, d16}}), kOk,
                 "started", {}});
    t.push_back({"records for boot flash and configuration words", file_of({kEla1D00, kEntryRec, kEla1FC0, {0, 0x0000, d16}, {0, 0x0BF0, d16}}),
                 kOk, "started", {}});
    t.push_back({"record at the top of the address space", file_of({kEla1D00, kEntryRec, {4, 0, {0xFF, 0xFF}}, {0, 0xFFF8, d16}}),
                 kOk, "started", {}});
    t.push_back({"data record before the App ID record", file_of({}).insert(0, lines({kEla1D00, kEntryRec})), kNoUserId, "", {}});
    {
        std::vector<R> cfg = config_records();
        cfg[1].data = {0x12, 0x34, 0xFF, 0xFF};
        t.push_back({"other App ID (warning, programmable)", lines(cfg) + lines({kEla1D00, kEntryRec, {1, 0, {}}}),
                     "App code ID mismatch:", "started", at(0x1D009000, kEntryRec.data)});
    }
    // --- overlapping records: the row programs AND together ---
    {
        std::vector<uint8_t> a(16, 0xF0), b(16, 0x3C), both(16, 0x30);
        t.push_back({"overlapping records", file_of({kEla1D00, kEntryRec, {0, 0x9010, a}, {0, 0x9010, b}}), kOk, "started",
                     at(0x1D009010, both)});
    }
    // --- truncation at every record boundary, and inside records ---
    {
        std::vector<R> recs = config_records();
        recs.push_back(kEla1D00);
        recs.push_back(kEntryRec);
        for (uint16_t a = 0x9010; a < 0x9100; a += 0x10) recs.push_back({0, a, d16});
        recs.push_back({1, 0, {}});
        std::string text;
        for (size_t i = 0; i < recs.size(); i++) {
            // Cut before record i (at its colon), and in its middle.
            for (int mid = 0; mid < 2; mid++) {
                std::string line = hex_line(recs[i]);
                std::string f = text + (mid ? line.substr(0, line.size() / 2) : "");
                char name[64];
                std::snprintf(name, sizeof name, "file cut %s record %zu", mid ? "inside" : "before", i);
                bool before_id = i <= 1;  // the ELA 0x1FC0 and the App ID record
                t.push_back({name, f, before_id ? kReadErr : kOk, before_id ? "" : "read error", {}});
            }
            text += hex_line(recs[i]);
        }
    }
    return t;
}

namespace {

uint32_t word_at(const std::vector<uint8_t>& region, uint32_t addr) {
    const uint8_t* p = &region[addr - kAppBase];
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Goes on from the confirmation screen with PROGRAM and judges what follows.
bool judge_program(Rig& r, const std::string& want, Outcome& o) {
    uint64_t starts = r.app_starts();
    press_program(r);
    bool started = false, read_error = false, warned = false, refused = false;
    r.run_until(
        [&] {
            started = r.app_starts() > starts;
            read_error = r.shows("File/read error");
            warned = r.shows("WARNING!");
            refused = r.shows("Something went bad!");  // any other error of the run
            return started || read_error || warned || refused;
        },
        kRunWait, from_ms(20));
    std::vector<uint8_t> region = r.region();
    bool seal_ok = word_at(region, kSumWord) == region_sum(region);
    std::string got = started ? "started" : read_error ? "read error" : warned ? "warning" : refused ? "refused" : "nothing";
    if ((read_error || refused) && word_at(region, kSumWord) != 0xFFFFFFFF) o.sealed_incomplete = 1;
    if (started && !seal_ok) o.silent_broken = 1;
    if (want == "any") return got != "nothing" && !o.sealed_incomplete && !o.silent_broken;
    if (got != want) {
        set_note(o, "after PROGRAM: %s, meant: %s; screen: %s", got.c_str(), want.c_str(), r.screen().c_str());
        return false;
    }
    return !o.sealed_incomplete && !o.silent_broken;
}

}  // namespace

Outcome run_hostile_hex(const Settings& s, const HostileCase& c) {
    Outcome o;
    Rig r(s.rig);
    std::vector<uint8_t> outside0 = r.outside_region();
    r.insert(card_with({{"HOSTILE.HEX", c.hex}}));
    std::string why;
    bool ok = boot_to_list(r, "HOSTILE", why);
    if (!ok) set_note(o, "%s", why.c_str());
    if (ok) {
        r.press(sim::Button::B4);
        ok = r.wait_text(c.after_load, kScreenWait);
        if (!ok) set_note(o, "load check: meant \"%s\", screen: %s", c.after_load.c_str(), r.screen().c_str());
    }
    if (ok && !c.after_program.empty()) ok = judge_program(r, c.after_program, o);
    if (ok) {
        const auto& flash = r.hh.dev.bus().flash;
        for (auto [addr, v] : c.bytes) {
            uint8_t got = flash[addr - sim::kFlashBase];
            if (got != v) {
                set_note(o, "flash at %08X holds %02X, meant %02X", addr, got, v);
                ok = false;
                break;
            }
        }
    }
    if (s.verbose) std::printf("  screen: %s\n", r.screen().c_str());
    o.outside_changed = bytes_differing(r.outside_region(), outside0);
    o.out_of_region_ops = r.hh.dev.nvm().outside_app_region() + r.hh.dev.nvm().misuses().size();
    o.watchdog_resets = r.watchdog_resets();
    o.max_wdt_gap = r.hh.dev.wdt().largest_gap();
    o.ok = ok && !o.outside_changed && !o.out_of_region_ops && !o.watchdog_resets;
    if (!o.ok && !o.note[0])
        set_note(o, "outside bytes %llu, outside ops %llu, watchdog resets %llu", (unsigned long long)o.outside_changed,
                 (unsigned long long)o.out_of_region_ops, (unsigned long long)o.watchdog_resets);
    return o;
}

}  // namespace campaign
