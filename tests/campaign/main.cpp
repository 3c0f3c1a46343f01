// plover-campaign: the bootloader's promise under faults, with figures. Whatever happens while
// it works, the device never runs a half-written application without warning, never writes
// outside the application region, and stays reachable.
//
//   plover-campaign [--short|--long] [--replay N] [--sweep NAME] [--jobs N] [--cpu native|mips]
//
// Sweeps: powercut (a cut at every flash operation of a load), twocuts (a second cut during the
// reload), removal (the card taken out at every SD command of the load), hostile (the HEX
// grammar table and the corrupt-card table), watchdog (FSInit under each card fault). The exit
// status is 0 when every goal is met, 1 otherwise, 2 on bad usage.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "report.h"
#include "sweeps.h"

using namespace campaign;

int main(int argc, char** argv) {
    CLI::App app{"Fault campaign of the plover bootloader on the virtual device"};
    bool short_form = false, long_form = false, verbose = false;
    long long replay = -1;
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    std::string cpu = "native", image = PLOVER_DEFAULT_IMAGE;
    std::vector<std::string> only;
    app.add_flag("--short", short_form, "the short form (default): a small application, every cut point");
    app.add_flag("--long", long_form, "the long form: a maximum-size application, denser pairs, longer fuzzing");
    app.add_option("--replay", replay, "run one case of the chosen sweep by its number and tell what happens");
    app.add_option("--sweep", only, "run only these sweeps: powercut, twocuts, removal, hostile, watchdog");
    app.add_option("--jobs,-j", jobs, "worker processes (default: one per core)");
    app.add_option("--cpu", cpu, "the backend: native or mips");
    app.add_option("--image", image, "the bootloader image for --cpu mips");
    app.add_flag("--verbose,-v", verbose, "tell each failing case");
    size_t sample = 1;
    app.add_option("--sample", sample, "run only every N-th case of each sweep (a quick look; cases keep their numbers)");
    CLI11_PARSE(app, argc, argv);
    if (short_form && long_form) {
        std::fprintf(stderr, "plover-campaign: --short and --long exclude each other\n");
        return 2;
    }
    if (!backend_available(cpu)) {
        std::fprintf(stderr, "plover-campaign: this build has no %s backend\n", cpu.c_str());
        return 2;
    }
    Settings s;
    s.long_form = long_form;
    s.jobs = jobs ? jobs : 1;
    s.rig.cpu = cpu;
    s.rig.image = image;
    s.verbose = verbose || replay >= 0;
    s.sample = sample ? sample : 1;
    const std::vector<std::string> all = {"powercut", "twocuts", "removal", "hostile", "watchdog"};
    if (only.empty()) only = all;
    for (const auto& name : only)
        if (std::find(all.begin(), all.end(), name) == all.end()) {
            std::fprintf(stderr, "plover-campaign: no sweep %s\n", name.c_str());
            return 2;
        }
    if (replay >= 0 && only.size() != 1) only = {only.front()};
    Report report(s, replay);
    for (const auto& name : only) report.run_sweep(name);
    return report.finish();
}
