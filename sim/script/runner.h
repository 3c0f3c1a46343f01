// Runs a script on the hand-held: advances the device in slices of a few milliseconds of device
// time, does the script's steps between slices, samples the panel for distinct screens, and
// judges the expectations. Afterwards it writes the report and the contact sheet.
#pragma once
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cpu/backend.h"
#include "handheld.h"
#include "panel_view.h"
#include "screens.h"
#include "script.h"

namespace sim::script {

struct RunOptions {
    std::string out_dir = "plover-out";
    Cycle time_limit = 10 * 60 * kClockHz;
    Cycle slice = from_ms(5);  // device time between two looks at the device
    bool realtime = false;     // pace device time to the wall clock
    bool progress = false;     // show device time and the screen's first line on standard error
    std::string cpu = "native";
};

// Exit statuses of plover-sim.
enum ExitStatus : int { kPassed = 0, kFailed = 1, kBadInput = 2, kTimeLimit = 3 };

struct RunResult {
    int status = kPassed;
    std::string message;  // empty when passed
};

struct Expectation {
    std::string where, source;
    std::string result = "not run";  // "passed", "failed", "not run"
    Cycle at = 0;                    // when it was judged
    std::string detail;
};

struct LogEntry {
    Cycle at;
    std::string text;
};

// Makes the card of an image file; nullptr with the reason when the file cannot be used.
using CardLoader = std::function<std::shared_ptr<Card>(const std::string& path, std::string* error)>;

class Runner {
public:
    Runner(Handheld& hh, Backend& backend, RunOptions opts);

    // The card that `insert` without a file puts back (the one of --card or --card-dir).
    void set_default_card(std::shared_ptr<Card> card) { default_card_ = std::move(card); }
    void set_card_loader(CardLoader loader) { loader_ = std::move(loader); }

    // Loads every card the script names, so that a missing file fails before the device runs.
    bool prepare(const Script& script, std::string* error);
    // Runs the script to its end, to the first failed expectation or to the time limit. A run
    // without commands runs the device up to the time limit and passes.
    RunResult run(const Script& script);

    // After run(): report.json and screens.png in the output folder.
    bool write_outputs(const RunResult& result, std::string* error);
    std::string report_json(const RunResult& result) const;
    std::string summary(const RunResult& result) const;
    // Resets of this cause since the run began (the power-on that starts it not counted).
    uint64_t resets(ResetCause c) const;

    const std::vector<Screen>& screens() const { return screens_.screens(); }
    const std::vector<Expectation>& expectations() const { return expectations_; }
    const std::vector<LogEntry>& log() const { return log_; }
    const std::vector<std::string>& files_written() const { return written_; }
    double wall_seconds() const { return wall_seconds_; }

private:
    enum class Step { Done, Failed, Error, TimeLimit };
    Step execute(const Command& cmd, Expectation* exp, std::string* message);
    Step advance_to(Cycle t);
    void after_slice();
    Step expect(const Command& cmd, Expectation* exp, std::string* message);
    bool app_started_since_reset() const;
    std::string out_path(const std::string& name) const;
    bool screenshot(const std::string& name, std::string* error);
    std::string failure_text(const Command& cmd, const std::string& what);

    Handheld& hh_;
    Backend& backend_;
    RunOptions opts_;
    PanelView panel_;
    ScreenLog screens_;
    CardLoader loader_;
    std::shared_ptr<Card> default_card_;
    std::vector<std::pair<std::string, std::shared_ptr<Card>>> cards_;
    std::vector<Expectation> expectations_;
    std::vector<LogEntry> log_;
    std::vector<std::string> written_;
    uint64_t app_starts_at_reset_ = 0;
    Cycle next_sample_ = 0;
    Cycle start_ = 0, limit_ = kNever;
    std::array<uint64_t, 4> resets_at_start_{};
    std::chrono::steady_clock::time_point wall_start_, last_progress_;
    bool progress_shown_ = false;
    double wall_seconds_ = 0;
};

}  // namespace sim::script
