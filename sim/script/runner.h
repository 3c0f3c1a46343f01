// Runs a script on the hand-held. The device runs from one moment that matters to the next: a
// command's deadline, the moment a screen settles, or a change the script is waiting for. Every
// finished drawing step of the panel, every reset and every application start is seen as it
// happens (the device announces them), so expectations judge each picture the panel showed,
// however briefly, and a waiting run costs nothing while nothing happens. Afterwards the runner
// writes the report, the contact sheet and, on request, a JUnit file.
#pragma once
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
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
    Cycle slice = from_ms(5);  // with realtime: device time between two pacing sleeps
    bool realtime = false;     // pace device time to the wall clock
    bool progress = false;     // show device time and the screen's first line on standard error
    bool serial_to_stdout = true;  // UART2 lines on standard output as they come
    std::string cpu = "native";
    std::string serial_file;   // UART2's bytes, raw, into this file (empty: none)
    // When the process began, for the report's wall time (default: when the run began).
    std::optional<std::chrono::steady_clock::time_point> process_start;
    // Names a code address "function+0x1c" from the ELF files at hand (empty when none knows it).
    std::function<std::string(uint32_t)> symbolize;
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
    Cycle began = 0;                 // when its line was reached
    Cycle at = 0;                    // when it was judged
    std::string detail;
    std::string screen;  // the screen's text when it failed
};

struct LogEntry {
    Cycle at;
    std::string text;
};

// A reset of the device, with the CPU exception behind it when there was one.
struct ResetEntry {
    Cycle at;
    std::string cause;  // power-on, software, watchdog, exception, power-cut
    std::string detail;  // the exception in words, with its addresses
};

// Makes the card of an image file; nullptr with the reason when the file cannot be used.
using CardLoader = std::function<std::shared_ptr<Card>(const std::string& path, std::string* error)>;

class Runner {
public:
    Runner(Handheld& hh, Backend& backend, RunOptions opts);
    ~Runner();

    // The card that `insert` without a file puts back (the one of --card or --card-dir).
    void set_default_card(std::shared_ptr<Card> card) { default_card_ = std::move(card); }
    void set_card_loader(CardLoader loader) { loader_ = std::move(loader); }

    // Loads every card the script names and checks every path it writes, so that a missing
    // file or a path outside the output folder fails before the device runs.
    bool prepare(const Script& script, std::string* error);
    // Runs the script to its end, to the first failed expectation or to the time limit. A run
    // without commands runs the device up to the time limit and passes.
    RunResult run(const Script& script);

    // After run(): report.json and screens.png in the output folder.
    bool write_outputs(const RunResult& result, std::string* error);
    std::string report_json(const RunResult& result) const;
    std::string summary(const RunResult& result) const;
    // The expectations as a JUnit XML report, one test case each; `suite` names the script.
    std::string junit_xml(const RunResult& result, const std::string& suite) const;
    // Resets of this cause since the run began (the power-on that starts it not counted).
    uint64_t resets(ResetCause c) const;

    const std::vector<Screen>& screens() const { return screens_.screens(); }
    const std::vector<Expectation>& expectations() const { return expectations_; }
    const std::vector<LogEntry>& log() const { return log_; }
    // UART2's lines, the first kSerialLinesKept of them (a line ends at a newline or after
    // kSerialLineLength characters); serial_left_out() counts the lines after them.
    static constexpr size_t kSerialLinesKept = 10000, kSerialLineLength = 1024;
    const std::vector<LogEntry>& serial() const { return serial_; }
    uint64_t serial_left_out() const { return serial_left_out_; }
    const std::vector<ResetEntry>& reset_log() const { return reset_log_; }
    const std::vector<Cycle>& app_starts() const { return app_starts_; }
    const std::vector<std::string>& files_written() const { return written_; }
    double wall_seconds() const;
    // How many times the run looked at a changed picture (a figure for the benchmarks).
    uint64_t looks() const { return looks_; }

private:
    enum class Step { Done, Failed, Error, TimeLimit };
    // What the run is waiting for now: one expectation with a window.
    struct Waiting {
        const Command* cmd = nullptr;
        bool held = false;
        Cycle at = 0;
        std::string detail;
    };
    Step execute(const Command& cmd, Expectation* exp, std::string* message);
    Step run_to(Cycle t);
    void look();
    void on_panel_change();
    void on_reset(ResetCause cause);
    void on_app_start();
    void on_serial(char c);
    void end_serial_line();
    void stop_soon(Cycle t);
    bool judge_screen(const Command& cmd, std::string* detail);
    Step expect(const Command& cmd, Expectation* exp, std::string* message);
    void fail(const Command& cmd, Expectation* exp, const std::string& what, std::string* message);
    bool app_started_since_reset() const;
    bool path_in_out(const std::string& name, std::string* error) const;
    std::string out_path(const std::string& name) const;
    bool screenshot(const std::string& name, std::string* error);
    std::string failure_text(const Command& cmd, const std::string& what);
    std::string describe_reset(const ResetEntry& r) const;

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
    std::vector<LogEntry> serial_;
    std::string serial_line_;
    uint64_t serial_left_out_ = 0;
    FILE* serial_file_ = nullptr;
    std::vector<ResetEntry> reset_log_;
    size_t resets_expected_ = 0;  // reset_log_ entries an expect-reset has already taken
    std::vector<Cycle> app_starts_;
    std::vector<std::string> written_;
    std::vector<std::string> screenshots_;  // as the script named them
    std::array<std::optional<Cycle>, kButtons> released_at_{};
    struct Reference {
        int width = 0, height = 0;
        std::vector<uint8_t> rgb;
    } reference_;  // the picture of the expect-screen under way
    bool write_diff(const std::string& name, std::string* error);
    std::shared_ptr<Runner*> alive_;
    Waiting waiting_;
    struct Tripwire {
        const Command* cmd;
        Expectation* exp;
    };
    std::vector<Tripwire> tripwires_;  // fail-on-text lines passed so far
    std::optional<std::string> tripped_;  // the failure message of the one that fired
    uint64_t app_starts_at_reset_ = 0;
    uint64_t looks_ = 0;
    bool running_ = false;
    Cycle start_ = 0, limit_ = kNever;
    std::array<uint64_t, 4> resets_at_start_{};
    std::chrono::steady_clock::time_point wall_start_, last_progress_;
    bool progress_shown_ = false;
    double wall_seconds_ = 0;
};

}  // namespace sim::script
