#include "pool.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>

namespace campaign {

void set_note(Outcome& o, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(o.note, sizeof o.note, fmt, ap);
    va_end(ap);
}

namespace {

struct Worker {
    size_t index;
    int fd;
    std::chrono::steady_clock::time_point started;
    Outcome out;
    size_t got = 0;
};

bool write_all(int fd, const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n) {
        ssize_t w = write(fd, c, n);
        if (w <= 0) return false;
        c += w, n -= size_t(w);
    }
    return true;
}

}  // namespace

std::vector<Outcome> run_cases(size_t n, unsigned jobs, const std::function<Outcome(size_t)>& fn, double timeout_s) {
    std::vector<Outcome> results(n);
    if (jobs == 0) jobs = 1;
    std::map<pid_t, Worker> running;
    size_t next = 0;
    std::fflush(nullptr);
    while (next < n || !running.empty()) {
        while (next < n && running.size() < jobs) {
            int p[2];
            if (pipe(p) != 0) {
                set_note(results[next], "pipe failed");
                next++;
                continue;
            }
            pid_t pid = fork();
            if (pid == 0) {
                close(p[0]);
                Outcome o = fn(next);
                o.done = 1;
                write_all(p[1], &o, sizeof o);
                _exit(0);
            }
            close(p[1]);
            if (pid < 0) {
                close(p[0]);
                set_note(results[next], "fork failed");
                next++;
                continue;
            }
            running[pid] = {next, p[0], std::chrono::steady_clock::now(), {}, 0};
            next++;
        }
        std::vector<pollfd> fds;
        std::vector<pid_t> pids;
        for (auto& [pid, w] : running) {
            fds.push_back({w.fd, POLLIN, 0});
            pids.push_back(pid);
        }
        poll(fds.data(), fds.size(), 200);
        auto now = std::chrono::steady_clock::now();
        for (size_t i = 0; i < fds.size(); i++) {
            Worker& w = running[pids[i]];
            bool finished = false;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t r = read(w.fd, reinterpret_cast<char*>(&w.out) + w.got, sizeof(Outcome) - w.got);
                if (r > 0)
                    w.got += size_t(r);
                else
                    finished = true;
            }
            bool late = std::chrono::duration<double>(now - w.started).count() > timeout_s;
            if (!finished && !late) continue;
            if (late) kill(pids[i], SIGKILL);
            int status = 0;
            waitpid(pids[i], &status, 0);
            close(w.fd);
            Outcome& o = results[w.index];
            if (w.got == sizeof(Outcome)) {
                o = w.out;
            } else if (late) {
                set_note(o, "hung: no result within %.0f s of wall time", timeout_s);
            } else if (WIFSIGNALED(status)) {
                set_note(o, "crashed: signal %d (%s)", WTERMSIG(status), strsignal(WTERMSIG(status)));
            } else {
                set_note(o, "worker ended without a result (status %d)", WEXITSTATUS(status));
            }
            running.erase(pids[i]);
        }
    }
    return results;
}

}  // namespace campaign
