// Runs the sweeps, keeps what each case gave, and turns the results into one table: each
// figure with its goal and whether the goal is met. The results of one run can be written as
// JSON and read back, so that shards run on different machines make one table when merged.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "sweeps.h"

namespace campaign {

// Which part of each sweep's cases a process runs: case j of the chosen ones (every
// sample-th) belongs to shard j % count + 1.
struct Shard {
    size_t index = 1, count = 1;  // 1-based: shard 1/1 is the whole
    bool parse(const std::string& text);
    std::string text() const { return std::to_string(index) + "/" + std::to_string(count); }
};

// One sweep on one backend: the cases this process ran, with what the table needs besides.
struct SweepRun {
    std::string cpu, sweep;
    size_t cases = 0;   // every case of the sweep
    size_t sample = 1;  // every sample-th case chosen
    std::vector<Shard> shards;  // the shards these results came from
    std::vector<size_t> index;  // case numbers run, ascending
    std::vector<Outcome> outs;
    std::vector<std::string> names;         // what each case run is
    std::map<std::string, uint64_t> facts;  // figures of the sweep's set-up (operations per load, ...)
    double wall = 0;          // seconds (merged: the longest shard)
    unsigned workers = 0;     // merged: summed over the shards
    std::string setup_failure;  // the sweep could not start: why
};

// Runs shard `shard` of the sweep `name` on the backend of `s`.
SweepRun run_sweep(const Settings& s, const std::string& name, const Shard& shard);
// Runs case `n` of the sweep alone and tells what happens. The exit status.
int replay(const Settings& s, const std::string& name, size_t n);

std::string to_json(const std::vector<SweepRun>& runs);
// Reads runs written by to_json; false with `why`.
bool from_json(const std::string& text, std::vector<SweepRun>& runs, std::string& why);
// Puts the shards of each sweep and backend together; false with `why` when two disagree
// on the sweep's set-up or hold the same case.
bool merge_runs(std::vector<SweepRun>& runs, std::string& why);

// Prints the cases that failed and the table; the exit status (0: every goal met). A run of
// one shard is judged on that shard's cases; merged results on every chosen case.
int print_table(const std::vector<SweepRun>& runs, bool merged = false);

}  // namespace campaign
