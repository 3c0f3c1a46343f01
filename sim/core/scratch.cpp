#include "scratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace sim {
namespace {

// The directories alive now, in fixed slots that a signal handler can read without locks: a
// slot's path is written before it is marked in use, and unmarked before it is reused.
constexpr int kSlots = 64;
constexpr size_t kPathMax = 4096;
struct Slot {
    std::atomic<bool> used{false};
    char path[kPathMax]{};
};
constinit Slot g_slots[kSlots];  // no code runs to set them up at start
std::mutex g_mu;  // taking and giving back slots (not in the handler)

// Removes everything under the open directory `dir`, then closes it. Only calls that are safe
// in a signal handler; subdirectories to a few levels (scratch space is shallow).
void remove_contents(int dir, int depth) {
    char buf[8192];
    for (bool removed = true; removed;) {  // from the start again until a pass removes nothing
        removed = false;
        lseek(dir, 0, SEEK_SET);
        long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
        for (long off = 0; off < n;) {
            auto* d = reinterpret_cast<struct dirent64*>(buf + off);
            off += d->d_reclen;
            const char* name = d->d_name;
            if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
            if (d->d_type == DT_DIR && depth < 8) {
                int sub = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub >= 0) remove_contents(sub, depth + 1);
                removed |= unlinkat(dir, name, AT_REMOVEDIR) == 0;
            } else {
                removed |= unlinkat(dir, name, 0) == 0;
            }
        }
    }
    close(dir);
}

void remove_all_now() {
    for (Slot& s : g_slots) {
        if (!s.used.load()) continue;
        int d = open(s.path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (d >= 0) remove_contents(d, 0);
        rmdir(s.path);
    }
}

void on_fatal_signal(int sig) {
    remove_all_now();
    signal(sig, SIG_DFL);
    raise(sig);
}

// Once per process: the handlers (where nobody set one) and the exit hook.
void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction old {};
            sigaction(sig, nullptr, &old);
            if (old.sa_handler != SIG_DFL) continue;  // ignored, or the program's own
            struct sigaction sa {};
            sa.sa_handler = on_fatal_signal;
            sigemptyset(&sa.sa_mask);
            sigaction(sig, &sa, nullptr);
        }
        std::atexit(remove_all_now);
    });
}

}  // namespace

ScratchDir::ScratchDir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (tmpl.size() >= kPathMax || !mkdtemp(tmpl.data())) return;
    path_ = tmpl;
    install_handlers();
    std::lock_guard lk(g_mu);
    for (int i = 0; i < kSlots; i++)
        if (!g_slots[i].used.load()) {
            std::memcpy(g_slots[i].path, path_.c_str(), path_.size() + 1);
            g_slots[i].used.store(true);
            slot_ = i;
            break;
        }
}

ScratchDir::~ScratchDir() {
    if (slot_ >= 0) {
        std::lock_guard lk(g_mu);
        g_slots[slot_].used.store(false);
    }
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace sim
