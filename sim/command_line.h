// What every command of the project answers the same way: --version, --help, and its usage
// with exit status 2 for a command line it cannot take.
#pragma once
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#ifndef PLOVER_VERSION
#define PLOVER_VERSION "unknown"
#endif

namespace plover {

inline constexpr int kUsageStatus = 2;

inline std::string version_line(const std::string& command) { return command + " (plover) " + PLOVER_VERSION; }

inline void add_version(CLI::App& app, const std::string& command) {
    app.set_version_flag("--version", version_line(command), "print the version and exit");
}

// Parses the command line. -1: go on; otherwise the exit status, with the help or the version
// printed (0), or the error and the usage (kUsageStatus).
inline int parse_command_line(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
        return -1;
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << app.get_name() << ": " << e.what() << "\n\n";
        const CLI::App* sub = &app;
        for (const CLI::App* s : app.get_subcommands()) sub = s;
        std::cerr << sub->help();
        return kUsageStatus;
    }
}

// For a command with no options of its own: --version, --help, and nothing else.
inline int no_options(int argc, char** argv, const std::string& command, const std::string& about) {
    CLI::App app{about, command};
    add_version(app, command);
    return parse_command_line(app, argc, argv);
}

}  // namespace plover
