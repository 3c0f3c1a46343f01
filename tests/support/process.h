// Runs a program for a test, from an argument vector: no shell ever sees a path or a name, so
// quotes, spaces, `$()` and new lines in them are just bytes. What it printed (standard output
// and standard error together, or apart) and how it ended come back.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

struct ProcessRun {
    int status = -1;  // the exit status; 128 + the signal for a process killed by one
    std::string out;  // standard output (and standard error, unless kept apart)
    std::string err;  // standard error when kept apart
};

struct ProcessOptions {
    std::map<std::string, std::optional<std::string>> env;  // set (a value) or removed (nullopt)
    std::string input;               // standard input (empty: /dev/null)
    bool separate_stderr = false;
    std::chrono::seconds timeout{120};  // then SIGKILL
};

namespace process_detail {

inline std::vector<std::string> environment(const ProcessOptions& o) {
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        std::string kv = *e;
        if (!o.env.count(kv.substr(0, kv.find('=')))) env.push_back(kv);
    }
    for (const auto& [k, v] : o.env)
        if (v) env.push_back(k + "=" + *v);
    return env;
}

inline std::vector<char*> pointers(std::vector<std::string>& v) {
    std::vector<char*> p;
    for (auto& s : v) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

inline int exit_code(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1; }

}  // namespace process_detail

// A program started in the background: its output goes to a pipe read as it comes.
class Process {
public:
    Process(std::vector<std::string> argv, const ProcessOptions& o = {}) {
        int out[2], in[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, out[1], 2);
        auto env = process_detail::environment(o);
        auto envp = process_detail::pointers(env);
        auto args = process_detail::pointers(argv);
        if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        close(in[0]);
        out_ = out[0];
        ssize_t w = o.input.empty() ? 0 : write(in[1], o.input.data(), o.input.size());
        (void)w;
        close(in[1]);
    }
    ~Process() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            wait_for_exit(std::chrono::seconds(10));
        }
        if (out_ >= 0) close(out_);
    }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void signal(int sig) { kill(pid_, sig); }
    // Reads what it printed until `text` shows or `within` passes; true when it showed.
    bool wait_output(const std::string& text, std::chrono::milliseconds within) {
        auto end = std::chrono::steady_clock::now() + within;
        while (output_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(int(left.count()))) return output_.find(text) != std::string::npos;
        }
        return true;
    }
    // Waits for the end (killing it after `within`); the exit status as ProcessRun gives it.
    int wait_for_exit(std::chrono::milliseconds within) {
        auto end = std::chrono::steady_clock::now() + within;
        while (status_ < 0) {
            int st = 0;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = process_detail::exit_code(st);
                break;
            }
            if (std::chrono::steady_clock::now() > end) kill(pid_, SIGKILL);
            if (!read_some(20)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        while (read_some(0)) {
        }
        return status_;
    }
    const std::string& output() const { return output_; }

private:
    bool read_some(int timeout_ms) {
        pollfd p{out_, POLLIN, 0};
        if (out_ < 0 || poll(&p, 1, timeout_ms) <= 0) return false;
        char b[4096];
        ssize_t n = read(out_, b, sizeof b);
        if (n <= 0) return false;
        output_.append(b, size_t(n));
        return true;
    }
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string output_;
};

// Runs argv to its end.
inline ProcessRun run_process(std::vector<std::string> argv, const ProcessOptions& o = {}) {
    ProcessRun r;
    int out[2], err[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, o.separate_stderr ? err[1] : out[1], 2);
    auto env = process_detail::environment(o);
    auto envp = process_detail::pointers(env);
    auto args = process_detail::pointers(argv);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]), close(err[1]), close(in[0]);
    if (rc != 0) {
        close(out[0]), close(err[0]), close(in[1]);
        r.err = argv[0] + ": " + std::strerror(rc);
        r.out = r.err;
        return r;
    }
    // Standard input is written by a thread of its own, so that a large input and a large
    // output cannot block each other.
    std::thread feeder([&] {
        for (size_t done = 0; done < o.input.size();) {
            ssize_t w = write(in[1], o.input.data() + done, o.input.size() - done);
            if (w <= 0) break;
            done += size_t(w);
        }
        close(in[1]);
    });
    auto end = std::chrono::steady_clock::now() + o.timeout;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    for (int open = 2; open;) {
        if (std::chrono::steady_clock::now() > end) kill(pid, SIGKILL);
        if (poll(fds, 2, 200) <= 0) continue;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char b[65536];
            ssize_t n = read(fds[i].fd, b, sizeof b);
            if (n > 0) {
                (i ? r.err : r.out).append(b, size_t(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                open--;
            }
        }
    }
    feeder.join();
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = process_detail::exit_code(st);
    return r;
}
