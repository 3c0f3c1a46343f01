// The debugging tools of a plover-sim run, as its options ask: the GDB server, the pin trace
// and the profile. Started after the backend, finished (files written) after the run.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "cpu/backend.h"
#include "handheld.h"

namespace CLI {
class App;
}

namespace sim {

class GdbServer;
class VcdWriter;
class Profiler;
class ElfSymbols;

struct DebugOptions {
    int gdb_port = -1;  // -1: no GDB server
    bool gdb_wait = false;
    std::string vcd;                       // the pin trace's file (empty: none)
    std::vector<std::string> vcd_signals;  // empty: the default set
    std::string profile;                   // the profile's file (empty: none)
};

void add_debug_options(CLI::App& app, DebugOptions& o);

class DebugTools {
public:
    DebugTools();
    ~DebugTools();
    // What the options ask of the run on `backend`; false with the reason when it cannot be.
    // `symbols` name the profile's functions (those of the --elf files).
    bool start(Handheld& hh, Backend& backend, const DebugOptions& o, const ElfSymbols* symbols, std::string* error);
    bool finish(std::string* error);

private:
    std::unique_ptr<GdbServer> gdb_;
    std::unique_ptr<VcdWriter> vcd_;
    std::string vcd_path_;
    std::unique_ptr<Profiler> profile_;
    const ElfSymbols* symbols_ = nullptr;
    std::string profile_path_;
};

}  // namespace sim
