// Runs a shell command line for a test and collects what it printed and how it ended.
#pragma once
#include <stdio.h>
#include <sys/wait.h>

#include <string>

struct ShellRun {
    int status = -1;  // the exit status; 128 + the signal for a command killed by one
    std::string out;
};

// Standard output only; a command line that wants standard error too says 2>&1 itself.
inline ShellRun run_shell(const std::string& cmd) {
    ShellRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    return r;
}

// Standard output and standard error together.
inline ShellRun run_command(const std::string& cmd) { return run_shell(cmd + " 2>&1"); }
