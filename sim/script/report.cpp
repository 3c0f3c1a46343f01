// The run's report: report.json for programs, a short summary for people, and the contact
// sheet of every distinct screen.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "contact_sheet.h"
#include "core/json.h"
#include "duration.h"
#include "pic32/wdt.h"
#include "pic32/nvm.h"
#include "parts/sdcard.h"
#include "runner.h"
#include "screen/png.h"

namespace sim::script {
namespace {

std::string seconds(Cycle c) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f", to_seconds(c));
    return buf;
}

std::string hex16(uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", v);
    return buf;
}

std::string hex32(uint32_t v) {
    char buf[12];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

const char* result_name(int status) {
    switch (status) {
        case kPassed: return "passed";
        case kFailed: return "failed";
        case kTimeLimit: return "time-limit";
        default: return "error";
    }
}

constexpr ResetCause kCauses[] = {ResetCause::PowerOn, ResetCause::Software, ResetCause::Watchdog,
                                  ResetCause::PowerCut};

// Flash operations by kind, from the flash controller's log.
std::vector<std::pair<std::string, uint64_t>> flash_operations(Device& dev) {
    std::vector<std::pair<std::string, uint64_t>> ops;
    for (Nvm::Kind k : {Nvm::Kind::PageErase, Nvm::Kind::Row, Nvm::Kind::Word})
        ops.emplace_back(Nvm::kind_name(k), dev.nvm().count(k));
    ops.emplace_back("misuses", dev.nvm().misuses().size());
    return ops;
}

}  // namespace

std::string Runner::report_json(const RunResult& result) const {
    Device& dev = hh_.dev;
    std::string j = "{\n";
    j += "  \"result\": " + json_string(result_name(result.status)) + ",\n";
    j += "  \"exit_status\": " + std::to_string(result.status) + ",\n";
    j += "  \"message\": " + json_string(result.message) + ",\n";
    j += "  \"cpu\": " + json_string(opts_.cpu) + ",\n";
    double device_s = to_seconds(dev.now() - start_);
    j += "  \"device_time_s\": " + seconds(dev.now() - start_) + ",\n";
    char buf[64];
    double wall = wall_seconds();
    std::snprintf(buf, sizeof buf, "%.6f", wall);
    j += "  \"wall_time_s\": " + std::string(buf) + ",\n";
    std::snprintf(buf, sizeof buf, "%.3f", wall > 0 ? device_s / wall : 0.0);
    j += "  \"device_per_wall\": " + std::string(buf) + ",\n";
    j += "  \"resets\": {";
    for (size_t i = 0; i < std::size(kCauses); i++)
        j += std::string(i ? ", " : "") + json_string(reset_cause_name(kCauses[i])) + ": " +
             std::to_string(resets(kCauses[i]));
    j += "},\n";
    j += "  \"reset_list\": [";
    for (size_t i = 0; i < reset_log_.size(); i++)
        j += std::string(i ? ", " : "") + "{\"at_s\": " + seconds(reset_log_[i].at - start_) + ", \"cause\": " +
             json_string(reset_log_[i].cause) + ", \"detail\": " + json_string(reset_log_[i].detail) + "}";
    j += "],\n";
    j += "  \"panel_looks\": " + std::to_string(looks_) + ",\n";
    j += "  \"watchdog_largest_gap_s\": " + seconds(dev.wdt().largest_gap()) + ",\n";
    auto ops = flash_operations(dev);
    j += "  \"flash_operations\": {";
    for (size_t i = 0; i < ops.size(); i++)
        j += std::string(i ? ", " : "") + json_string(ops[i].first) + ": " + std::to_string(ops[i].second);
    j += "},\n";
    auto app = dev.app_started();
    j += "  \"app_started_s\": " + (app ? seconds(*app - start_) : std::string("null")) + ",\n";
    j += "  \"app_starts\": " + std::to_string(dev.app_starts()) + ",\n";
    j += "  \"app_start_list_s\": [";
    for (size_t i = 0; i < app_starts_.size(); i++) j += std::string(i ? ", " : "") + seconds(app_starts_[i] - start_);
    j += "],\n";
    j += "  \"screens\": [";
    for (size_t i = 0; i < screens().size(); i++) {
        const Screen& s = screens()[i];
        j += std::string(i ? "," : "") + "\n    {\"at_s\": " + seconds(s.at - start_) + ", \"run\": " +
             std::to_string(s.run) + ", \"lines\": [";
        for (size_t k = 0; k < s.lines.size(); k++) {
            const ScreenLine& l = s.lines[k];
            j += std::string(k ? ", " : "") + "{\"x\": " + std::to_string(l.x) + ", \"y\": " + std::to_string(l.y) +
                 ", \"fg\": " + json_string(hex16(l.fg)) + ", \"bg\": " + json_string(hex16(l.bg)) +
                 ", \"color\": " + json_string(color_name(l.fg)) + ", \"text\": " + json_string(l.text) + "}";
        }
        j += "]}";
    }
    j += screens().empty() ? "],\n" : "\n  ],\n";
    j += "  \"expectations\": [";
    for (size_t i = 0; i < expectations_.size(); i++) {
        const Expectation& e = expectations_[i];
        j += std::string(i ? "," : "") + "\n    {\"where\": " + json_string(e.where) + ", \"command\": " + json_string(e.source) +
             ", \"result\": " + json_string(e.result) +
             ", \"at_s\": " + (e.result == "not run" ? std::string("null") : seconds(e.at - start_)) +
             ", \"detail\": " + json_string(e.detail) + "}";
    }
    j += expectations_.empty() ? "],\n" : "\n  ],\n";
    j += "  \"log\": [";
    for (size_t i = 0; i < log_.size(); i++)
        j += std::string(i ? ", " : "") + "{\"at_s\": " + seconds(log_[i].at - start_) + ", \"text\": " +
             json_string(log_[i].text) + "}";
    j += "],\n";
    j += "  \"serial\": [";
    for (size_t i = 0; i < serial_.size(); i++)
        j += std::string(i ? ", " : "") + "{\"at_s\": " + seconds(serial_[i].at - start_) + ", \"text\": " +
             json_string(serial_[i].text) + "}";
    j += "],\n";
    j += "  \"serial_left_out\": " + std::to_string(serial_left_out_) + ",\n";
    const auto& um = dev.bus().unmodelled();
    uint64_t reads = 0, writes = 0;
    for (auto& [a, n] : um) {
        reads += n.reads;
        writes += n.writes;
    }
    j += "  \"unmodelled\": {\"reads\": " + std::to_string(reads) + ", \"writes\": " + std::to_string(writes) +
         ", \"addresses\": [";
    size_t i = 0;
    for (auto& [a, n] : um)
        j += std::string(i++ ? ", " : "") + "{\"addr\": " + json_string(hex32(a)) + ", \"reads\": " +
             std::to_string(n.reads) + ", \"writes\": " + std::to_string(n.writes) + "}";
    j += "]},\n";
    using Ledger = std::pair<const char*, const MisuseLog*>;
    for (auto [name, ledger] : {Ledger{"misuse", &dev.misuse()}, Ledger{"doubts", &dev.doubts()}}) {
        j += std::string("  \"") + name + "\": [";
        i = 0;
        for (auto& [key, e] : ledger->entries())
            j += std::string(i++ ? ", " : "") + "{\"who\": " + json_string(key.first) + ", \"what\": " + json_string(key.second) +
                 ", \"count\": " + std::to_string(e.count) +
                 ", \"first_at_s\": " + seconds(e.first > start_ ? e.first - start_ : 0) + "}";
        j += "],\n";
    }
    j += "  \"files\": [";
    for (size_t k = 0; k < written_.size(); k++) j += std::string(k ? ", " : "") + json_string(written_[k]);
    j += "]\n}\n";
    return j;
}

std::string Runner::summary(const RunResult& result) const {
    Device& dev = hh_.dev;
    std::string s;
    char buf[256];
    double device_s = to_seconds(dev.now() - start_);
    std::snprintf(buf, sizeof buf, "plover-sim (%s): %s\n", opts_.cpu.c_str(), result_name(result.status));
    s += buf;
    if (!result.message.empty()) s += result.message + (result.message.back() == '\n' ? "" : "\n");
    double wall = wall_seconds();
    std::snprintf(buf, sizeof buf, "device time %s, wall time %.3fs (%.1fx real time)\n",
                  format_time(dev.now() - start_).c_str(), wall, wall > 0 ? device_s / wall : 0.0);
    s += buf;
    s += "resets:";
    for (size_t i = 0; i < std::size(kCauses); i++)
        s += std::string(i ? "," : "") + " " + reset_cause_name(kCauses[i]) + " " + std::to_string(resets(kCauses[i]));
    s += "\n";
    constexpr size_t kEvents = 12;  // resets and starts listed
    std::vector<std::pair<Cycle, std::string>> events;
    for (Cycle a : app_starts_) events.emplace_back(a, "application started");
    for (const ResetEntry& r : reset_log_)
        events.emplace_back(r.at, "reset: " + r.cause + (r.detail.empty() ? "" : ": " + r.detail));
    std::stable_sort(events.begin(), events.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < events.size() && i < kEvents; i++)
        s += "  " + format_time(events[i].first - start_) + " " + events[i].second + "\n";
    if (events.size() > kEvents) s += "  ... " + std::to_string(events.size() - kEvents) + " more in report.json\n";
    s += "watchdog: largest gap between clears " + format_time(dev.wdt().largest_gap()) + "\n";
    s += "flash operations:";
    auto ops = flash_operations(dev);
    for (size_t i = 0; i < ops.size(); i++)
        s += std::string(i ? "," : "") + " " + ops[i].first + " " + std::to_string(ops[i].second);
    s += "\n";
    auto app = dev.app_started();
    s += app ? "application started at " + format_time(*app - start_) + "\n" : "application not started\n";
    if (auto* card = dynamic_cast<const SdCard*>(hh_.slot.card()))
        s += std::string("card in the slot: ") +
             (card->kind() == CardKind::Sdsc ? "standard capacity (sdsc)" : "high capacity (sdhc)") + ", " +
             std::to_string(card->blocks() * CardStore::kSectorBytes) + " bytes\n";
    constexpr size_t kShown = 12;
    s += "screens: " + std::to_string(screens().size()) + "\n";
    size_t shown = 0, heads = 0;
    for (const Screen& sc : screens()) heads += sc.run > 0;
    for (size_t i = 0; i < screens().size() && shown < kShown; i++) {
        const Screen& sc = screens()[i];
        if (sc.run == 0) continue;  // counted with the screen that began its run
        shown++;
        s += "  " + format_time(sc.at - start_) +
             (sc.run > 1 ? " (and " + std::to_string(sc.run - 1) + " more that differ only in their numbers)" : "") + "\n";
        s += describe_lines(screens()[i].lines, "    ");
    }
    if (heads > shown) s += "  ... " + std::to_string(heads - shown) + " more in report.json\n";
    size_t passed = 0, failed = 0;
    for (const Expectation& e : expectations_) {
        passed += e.result == "passed";
        failed += e.result == "failed";
    }
    s += "expectations: " + std::to_string(passed) + " passed, " + std::to_string(failed) + " failed, " +
         std::to_string(expectations_.size() - passed - failed) + " not run\n";
    uint64_t n = dev.bus().unmodelled_total();
    s += "unmodelled register accesses: " +
         (n ? std::to_string(n) + " at " + std::to_string(dev.bus().unmodelled().size()) + " addresses"
            : std::string("none")) +
         "\n";
    if (dev.misuse().entries().empty()) s += "misused hardware: none\n";
    using Ledger = std::pair<const char*, const MisuseLog*>;
    for (auto [title, ledger] : {Ledger{"misused hardware: ", &dev.misuse()}, Ledger{"a reading in doubt: ", &dev.doubts()}})
        for (auto& [key, e] : ledger->entries())
            s += title + key.first + ": " + key.second + " (" + std::to_string(e.count) +
                 (e.count == 1 ? " time" : " times") + ", first at " +
                 seconds(e.first > start_ ? e.first - start_ : 0) + " s)\n";
    return s;
}

bool Runner::write_outputs(const RunResult& result, std::string* error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(opts_.out_dir, ec);
    RgbImage sheet = contact_sheet(screens());
    if (sheet.width > 0) {
        std::string path = out_path("screens.png");
        if (!write_png_rgb(path, sheet.width, sheet.height, sheet.rgb, error, PngCompression::Fast)) return false;
        written_.push_back(path);
    }
    std::string path = out_path("report.json");
    written_.push_back(path);
    std::ofstream f(path);
    f << report_json(result);
    if (!f.flush()) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace sim::script

namespace sim::script {
namespace {

std::string xml(const std::string& s) {
    std::string o;
    for (unsigned char c : s) {
        switch (c) {
            case '&': o += "&amp;"; break;
            case '<': o += "&lt;"; break;
            case '>': o += "&gt;"; break;
            case '"': o += "&quot;"; break;
            default:
                if (c < 0x20 && c != '\n' && c != '\t') o += '?';  // not allowed in XML 1.0
                else if (c >= 0x7F) o += '?';
                else o += char(c);
        }
    }
    return o;
}

}  // namespace

// One test suite for the script, one test case for each expectation in script order; a failed
// one carries its message and the screen's text, one never reached is skipped. A run that ended
// for another reason (time limit, bad input) adds a test case "the run" with that error.
std::string Runner::junit_xml(const RunResult& result, const std::string& suite) const {
    size_t failures = 0, skipped = 0;
    for (const Expectation& e : expectations_) {
        failures += e.result == "failed";
        skipped += e.result == "not run";
    }
    bool errored = result.status == kBadInput || result.status == kTimeLimit;
    char t[32];
    std::snprintf(t, sizeof t, "%.6f", to_seconds(hh_.dev.now() - start_));
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    size_t tests = expectations_.size() + errored;
    x += "<testsuites name=\"plover-sim\" tests=\"" + std::to_string(tests) + "\" failures=\"" +
         std::to_string(failures) + "\" errors=\"" + std::to_string(errored) + "\" time=\"" + t + "\">\n";
    x += "  <testsuite name=\"" + xml(suite) + "\" tests=\"" + std::to_string(tests) + "\" failures=\"" +
         std::to_string(failures) + "\" errors=\"" + std::to_string(errored) + "\" skipped=\"" +
         std::to_string(skipped) + "\" time=\"" + t + "\">\n";
    x += "    <properties><property name=\"cpu\" value=\"" + xml(opts_.cpu) + "\"/></properties>\n";
    for (const Expectation& e : expectations_) {
        std::snprintf(t, sizeof t, "%.6f", e.result == "not run" ? 0.0 : to_seconds(e.at - e.began));
        x += "    <testcase classname=\"" + xml(suite) + "\" name=\"" + xml(e.where + ": " + e.source) + "\" time=\"" + t +
             "\"";
        if (e.result == "failed") {
            x += ">\n      <failure message=\"" + xml(e.detail) + "\" type=\"expectation\">" +
                 xml(e.detail + "\nthe screen showed:\n" + e.screen) + "</failure>\n    </testcase>\n";
        } else if (e.result == "not run") {
            x += ">\n      <skipped message=\"not reached\"/>\n    </testcase>\n";
        } else {
            x += "/>\n";
        }
    }
    if (errored)
        x += "    <testcase classname=\"" + xml(suite) + "\" name=\"the run\">\n      <error message=\"" +
             xml(result.message) + "\" type=\"" + (result.status == kTimeLimit ? "time-limit" : "error") +
             "\"/>\n    </testcase>\n";
    x += "  </testsuite>\n</testsuites>\n";
    return x;
}

}  // namespace sim::script
