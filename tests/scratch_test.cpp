// Temporary files go with their owner, whatever ends it, and no path or name is ever read by a
// shell: a TMPDIR and file names with quotes, spaces, `$()` and new lines are only bytes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "core/scratch.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBin = std::string(PLOVER_BUILD_DIR) + "/bin/";

// Names a shell would take apart.
const char* const kHostile[] = {"it's", "two words", "$(touch pwned)", "`touch pwned`", "new\nline", "semi;colon|pipe&"};

size_t entries(const fs::path& dir) {
    size_t n = 0;
    for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) n++;
    return n;
}

// A child process makes a scratch directory with a file in it, says where, and ends by `how`.
// Returns the directory's path and how the child ended.
std::pair<std::string, int> scratch_in_child(const std::function<void()>& how) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        sim::ScratchDir d("plover-scratch-test");
        std::ofstream(d.path() + "/file") << "x";
        fs::create_directory(d.path() + "/sub");
        std::ofstream(d.path() + "/sub/inner") << "y";
        ssize_t w = write(p[1], d.path().c_str(), d.path().size());
        (void)w;
        close(p[1]);
        how();
        _exit(0);
    }
    close(p[1]);
    std::string path;
    char b[4096];
    for (ssize_t n; (n = read(p[0], b, sizeof b)) > 0;) path.append(b, size_t(n));
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return {path, st};
}

TEST(ScratchDir, GoesWithItsOwnerOnExitAndOnEachSignal) {
    std::string kept;
    {
        sim::ScratchDir d("plover-scratch-test");
        ASSERT_FALSE(d.path().empty());
        std::ofstream(d.path() + "/f") << "x";
        kept = d.path();
    }
    EXPECT_FALSE(fs::exists(kept)) << "removed when its owner goes";
    auto [at_exit, st] = scratch_in_child([] { std::exit(0); });
    ASSERT_FALSE(at_exit.empty());
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_FALSE(fs::exists(at_exit)) << "exit() without the owner's destructor";
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        auto [path, status] = scratch_in_child([sig] { raise(sig); });
        ASSERT_FALSE(path.empty());
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "the signal still ends the process: " << sig;
        EXPECT_FALSE(fs::exists(path)) << strsignal(sig);
    }
}

// A TMPDIR whose name is made of a quote and a space beside a directory that such a name would
// reach through a shell: the card is made, the scratch space is gone afterwards, and the
// neighbour is untouched. The paths of the files are as hostile.
TEST(NoShell, CardsAreMadeUnderAHostileTmpdirFromHostileNames) {
    TempDir t;
    fs::create_directory(t.path / "victim");
    std::ofstream(t.path / "victim" / "keep") << "mine";
    for (const char* name : kHostile) {
        SCOPED_TRACE(name);
        fs::path tmp = t.path / (std::string("q' '") + name);  // "rm -rf '<tmp>/...'" would hit t/q and more
        fs::create_directories(tmp);
        // The file keeps a name a card can hold; its folder and the image carry the hostile name.
        fs::path dir = t.path / (std::string("in ") + name);
        fs::create_directories(dir);
        fs::path hex = dir / "APP.HEX";
        std::ofstream(hex) << ":00000001FF\n";
        fs::path img = dir / (std::string(name) + " card.img");
        ProcessOptions o;
        o.env["TMPDIR"] = tmp.string();
        ProcessRun r = run_process({kBin + "plover-card", "make", img.string(), hex.string()}, o);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(fs::is_regular_file(img)) << r.out;
        ProcessRun ls = run_process({kBin + "plover-card", "ls", img.string()}, o);
        EXPECT_EQ(ls.status, 0) << ls.out;
        EXPECT_EQ(entries(tmp), 0u) << "scratch space left in TMPDIR";
    }
    EXPECT_TRUE(fs::exists(t.path / "victim" / "keep"));
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(t.path / "pwned"));
}

// `plover-sim serve` under a hostile TMPDIR: its directory is there while it runs and gone after
// each of the signals that stop it.
TEST(NoShell, ServeLeavesNothingInTmpdirAfterSigintSigtermSighup) {
    TempDir t;
    fs::path tmp = t.path / "it's $(x) a\ndir";
    fs::create_directories(tmp);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        ProcessOptions o;
        o.env["TMPDIR"] = tmp.string();
        Process serve({kBin + "plover-sim", "serve", "--cpu", "native", "--port", "0"}, o);
        ASSERT_TRUE(serve.started());
        ASSERT_TRUE(serve.wait_output("(Ctrl-C", 20s)) << serve.output();
        EXPECT_EQ(entries(tmp), 1u) << "the server's own directory while it runs";
        serve.signal(sig);
        EXPECT_EQ(serve.wait_for_exit(30s), 0) << serve.output();
        EXPECT_EQ(entries(tmp), 0u) << "left behind";
    }
}

TEST(NoShell, ServeRefusesABusyPortWithExit2) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    std::string port = std::to_string(ntohs(a.sin_port));
    ProcessOptions o;
    o.timeout = 30s;
    ProcessRun r = run_process({kBin + "plover-sim", "serve", "--cpu", "native", "--port", port}, o);
    close(fd);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("port " + port + " on 127.0.0.1 is in use"), std::string::npos) << r.out;
}

}  // namespace
