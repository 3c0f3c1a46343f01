// plover-campaign: the bootloader's promise under faults, with figures. Whatever happens while
// it works, the device never runs a half-written application without warning, never writes
// outside the application region, and stays reachable.
//
//   plover-campaign [--short|--long] [--cpu mips|native|both] [--sweep NAME]... [--jobs N]
//                   [--sample N] [--shard K/N] [--json FILE] [--replay N]
//   plover-campaign merge FILE...
//
// Sweeps: powercut (a cut at every flash operation of a load), twocuts (a second cut during the
// reload), flashfail (a flash operation that fails, at every operation of a load), removal (the
// card taken out at every SD command of the load), hostile (the HEX grammar table and the
// corrupt-card table), bitflips (cards whose reads flip bits), largecards (large legal cards
// listed, loaded and started), watchdog (FSInit under each card fault). --shard runs a fixed
// part of every sweep's cases, --json writes the results, and merge prints the table of several
// such parts as one run of the whole prints it. The exit status is 0 when every goal is met, 1
// otherwise, 2 on bad usage.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "report.h"
#include "steps.h"
#include "sweeps.h"

using namespace campaign;

namespace {

int merge_files(const std::vector<std::string>& files) {
    std::vector<SweepRun> runs;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "plover-campaign: cannot read %s\n", f.c_str());
            return 2;
        }
        std::stringstream text;
        text << in.rdbuf();
        std::string why;
        if (!from_json(text.str(), runs, why)) {
            std::fprintf(stderr, "plover-campaign: %s: %s\n", f.c_str(), why.c_str());
            return 2;
        }
    }
    std::string why;
    if (!merge_runs(runs, why)) {
        std::fprintf(stderr, "plover-campaign: %s\n", why.c_str());
        return 2;
    }
    return print_table(runs, true);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Fault campaign of the plover bootloader on the virtual device"};
    bool short_form = false, long_form = false, verbose = false;
    long long replay_case = -1;
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    std::string cpu = "mips", image = PLOVER_DEFAULT_IMAGE, shard_text = "1/1", json_file;
    std::vector<std::string> only;
    app.add_flag("--short", short_form, "the short form (default): a small application, every cut point");
    app.add_flag("--long", long_form, "the long form: a maximum-size application, denser pairs");
    app.add_option("--replay", replay_case, "run one case of the chosen sweep by its number and tell what happens");
    app.add_option("--sweep", only, "run only these sweeps: powercut, twocuts, flashfail, removal, hostile, bitflips, largecards, watchdog");
    app.add_option("--jobs,-j", jobs, "worker processes (default: one per core)");
    app.add_option("--cpu", cpu, "the backend: mips (the cross-built image, default), native, or both");
    app.add_option("--image", image, "the bootloader image for --cpu mips");
    app.add_flag("--verbose,-v", verbose, "tell what a replayed case sees");
    size_t sample = 1;
    app.add_option("--sample", sample, "run only every N-th case of each sweep (a quick look; cases keep their numbers)");
    app.add_option("--shard", shard_text,
                   "run part K of N of every sweep's cases (1/1: all); index/N takes K from a Kubernetes "
                   "Indexed Job's JOB_COMPLETION_INDEX (K = index + 1)");
    app.add_option("--json", json_file, "write the results (cases, outcomes, figures, replay numbers) to FILE");
    std::vector<std::string> merge_inputs;
    CLI::App* merge = app.add_subcommand("merge", "print the table of result files written by --json, as one run");
    merge->add_option("files", merge_inputs, "result files of the shards")->required();
    plover::add_version(app, "plover-campaign");
    if (int status = plover::parse_command_line(app, argc, argv); status >= 0) return status;
    if (*merge) return merge_files(merge_inputs);

    auto usage = [](const std::string& what) {
        std::fprintf(stderr, "plover-campaign: %s\n", what.c_str());
        return 2;
    };
    if (short_form && long_form) return usage("--short and --long exclude each other");
    Shard shard;
    if (shard_text.rfind("index/", 0) == 0) {
        const char* index = std::getenv("JOB_COMPLETION_INDEX");
        char* end = nullptr;
        unsigned long k = index ? std::strtoul(index, &end, 10) : 0;
        if (!index || !*index || *end) return usage("--shard index/N needs JOB_COMPLETION_INDEX, a number");
        shard_text = std::to_string(k + 1) + shard_text.substr(5);
    }
    if (!shard.parse(shard_text)) return usage("--shard takes K/N with 1 <= K <= N");
    std::vector<std::string> cpus = cpu == "both" ? std::vector<std::string>{"mips", "native"} : std::vector{cpu};
    for (const auto& c : cpus)
        if (!backend_available(c)) return usage("this build has no " + c + " backend");
    const std::vector<std::string> all = {"powercut", "twocuts", "flashfail", "removal", "hostile", "bitflips", "largecards", "watchdog"};
    if (only.empty()) only = all;
    for (const auto& name : only)
        if (std::find(all.begin(), all.end(), name) == all.end()) return usage("no sweep " + name);
    if (replay_case >= 0 && (only.size() != 1 || cpus.size() != 1))
        return usage("--replay takes one --sweep and one --cpu");

    std::vector<SweepRun> runs;
    for (const auto& c : cpus) {
        Settings s;
        s.long_form = long_form;
        s.jobs = jobs ? jobs : 1;
        s.rig.cpu = c;
        s.rig.image = image;
        s.verbose = verbose || replay_case >= 0;
        s.sample = sample ? sample : 1;
        std::string why;
        if (!measure_loader_hold(s.rig, s.rig.loader_hold, why)) {
            std::printf("FAILED on %s: the loader does not start: %s\n", c.c_str(), why.c_str());
            return 1;
        }
        if (replay_case >= 0) return replay(s, only.front(), size_t(replay_case));
        for (const auto& name : only) runs.push_back(run_sweep(s, name, shard));
    }
    if (!json_file.empty()) {
        std::ofstream out(json_file, std::ios::binary | std::ios::trunc);
        out << to_json(runs);
        if (!out.flush()) {
            std::fprintf(stderr, "plover-campaign: cannot write %s\n", json_file.c_str());
            return 2;
        }
    }
    return print_table(runs);
}
