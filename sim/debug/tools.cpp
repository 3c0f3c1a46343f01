#include "tools.h"

#include <CLI/CLI.hpp>
#include <cstdio>

#include "cpu/elf_symbols.h"
#include "cpu/mips/backend.h"
#include "gdb_server.h"
#include "profile.h"
#include "vcd.h"

namespace sim {

void add_debug_options(CLI::App& app, DebugOptions& o) {
    auto* gdb = app.add_option("--gdb", o.gdb_port,
                               "serve the GDB remote protocol on 127.0.0.1:PORT (--cpu mips; 0: any free port)")
                    ->check(CLI::Range(0, 65535));
    app.add_flag("--gdb-wait", o.gdb_wait, "hold the device at reset until a debugger attaches and continues")
        ->needs(gdb);
    auto* vcd = app.add_option("--vcd", o.vcd, "write a pin trace (Value Change Dump, device time) of the board's signals");
    std::string names;
    for (const std::string& n : VcdWriter::signal_names()) names += (names.empty() ? "" : ",") + n;
    app.add_option("--vcd-signals", o.vcd_signals, "the signals of --vcd, separated by commas: " + names)
        ->delimiter(',')
        ->needs(vcd);
    app.add_option("--profile", o.profile,
                   "write where device time goes, per function of the --elf files (--cpu mips)");
}

DebugTools::DebugTools() = default;
DebugTools::~DebugTools() = default;

bool DebugTools::start(Handheld& hh, Backend& backend, const DebugOptions& o, const ElfSymbols* symbols,
                       std::string* error) {
    if (!o.profile.empty()) {
        auto* mips = dynamic_cast<MipsBackend*>(&backend);
        if (!mips) {
            *error = std::string("--profile: the ") + backend.name() +
                     " backend has no program counter to sample (a host profiler sees its firmware); use --cpu mips";
            return false;
        }
        profile_ = std::make_unique<Profiler>();
        profile_path_ = o.profile;
        symbols_ = symbols;
        profile_->start(hh.dev, [mips] { return mips->current_block(); });
        if (symbols && symbols->size()) {
            std::vector<std::pair<uint32_t, uint32_t>> functions;
            for (const ElfSymbols::Function& f : symbols->functions()) functions.emplace_back(f.phys, f.size);
            auto entries = mips->count_entries(functions);
            profile_->count_calls([entries](uint32_t phys) { return entries->calls(phys); });
        }
    }
    if (!o.vcd.empty()) {
        vcd_ = std::make_unique<VcdWriter>();
        vcd_path_ = o.vcd;
        if (!vcd_->start(hh, o.vcd_signals, error)) return false;
    }
    if (o.gdb_port >= 0) {
        auto* mips = dynamic_cast<MipsBackend*>(&backend);
        if (!mips) {
            *error = std::string("--gdb: the ") + backend.name() +
                     " backend has no GDB server (its firmware is part of plover-sim itself, for the host's own "
                     "debugger); the GDB server needs --cpu mips";
            return false;
        }
        try {
            gdb_ = std::make_unique<GdbServer>(uint16_t(o.gdb_port));
        } catch (const std::exception& e) {
            *error = std::string("--gdb: ") + e.what();
            return false;
        }
        mips->set_debug_agent(gdb_.get());
        std::fprintf(stderr, "plover-sim: GDB server on 127.0.0.1:%u (gdb-multiarch: target remote :%u)\n",
                     unsigned(gdb_->port()), unsigned(gdb_->port()));
        if (o.gdb_wait) {
            std::fprintf(stderr, "plover-sim: the device waits at reset for a debugger\n");
            gdb_->wait_for_debugger();
        }
    }
    return true;
}

bool DebugTools::finish(std::string* error) {
    if (vcd_ && !vcd_->write(vcd_path_, error)) return false;
    if (profile_ && !profile_->write(profile_path_, symbols_ ? *symbols_ : ElfSymbols{}, error)) return false;
    return true;
}

}  // namespace sim
