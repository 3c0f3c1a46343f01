// A whole command run as a user runs it: started from an argument vector (never through a
// shell), waited for, with its wall time from start to exit and its peak memory.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

struct ProcessRun {
    bool started = false;
    int status = -1;      // exit status; 128 + the signal for a process killed by one
    double wall_s = 0;    // from the spawn to the end of the wait
    long peak_rss_kb = 0; // the child's largest resident set
    double cpu_s = 0;     // its processor time, user and system: what the wall time is on an idle machine
};

// The peak memory the kernel reports for a child starts from the parent's own high-water mark
// (the child runs in the parent's memory until it executes its program): bring that mark down
// to what the parent holds now.
inline void reset_own_peak_memory() {
    int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (write(fd, "5", 1) != 1) {
    }
    close(fd);
}

// Runs argv[0] (looked up in PATH when it has no slash) with standard input from /dev/null and
// standard output and error into `log`.
inline ProcessRun run_process(const std::vector<std::string>& argv, const std::string& log) {
    ProcessRun r;
    reset_own_peak_memory();
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return r;
    r.started = true;
    int st = 0;
    struct rusage ru {};
    while (wait4(pid, &st, 0, &ru) < 0 && errno == EINTR) {
    }
    r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.peak_rss_kb = ru.ru_maxrss;
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    r.cpu_s = seconds(ru.ru_utime) + seconds(ru.ru_stime);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    return r;
}

}  // namespace bench
