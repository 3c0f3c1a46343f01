// Runs the sweeps and gathers their figures into one table: each figure with its goal and
// whether the goal is met.
#pragma once
#include <string>
#include <vector>

#include "sweeps.h"

namespace campaign {

class Report {
public:
    Report(const Settings& s, long long replay) : s_(s), replay_(replay) {}
    void run_sweep(const std::string& name);
    // Prints the table; the exit status (0: every goal met).
    int finish();

private:
    struct Row {
        std::string sweep, figure, value, goal;
        bool judged = false, met = true;
    };
    void figure(const std::string& sweep, const std::string& what, const std::string& value);
    void goal(const std::string& sweep, const std::string& what, uint64_t value, uint64_t goal_value,
              bool at_most = true);
    void goal_all(const std::string& sweep, const std::string& what, uint64_t value, uint64_t of);
    // Runs cases (or the one being replayed) and tells about those that failed.
    std::vector<Outcome> run(const std::string& sweep, size_t n, const std::function<Outcome(size_t)>& fn,
                             const std::function<std::string(size_t)>& name, size_t sample = 1);
    void watchdog_figures(const std::string& sweep, const std::vector<Outcome>& outs);

    void powercut();
    void twocuts();
    void removal();
    void hostile();
    void watchdog();

    Settings s_;
    long long replay_;
    std::vector<Row> rows_;
    uint64_t worst_gap_ = 0;
    std::string worst_gap_where_;
    int failures_shown_ = 0;
    bool setup_failed_ = false;
};

}  // namespace campaign
