// The debugger's tools on the mips backend: the GDB server, driven by Debian's gdb-multiarch in batch mode against the
// real bootloader image and real applications (the demo from a card, a faulting one from flash),
// while a script drives the device; and the server's answers to a raw client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "cpu/mips/backend.h"
#include "cpu/elf_symbols.h"
#include "debug/gdb_server.h"
#include "handheld.h"
#include "image.h"
#include "parts/card_image.h"
#include "parts/sdcard.h"
#include "script/runner.h"
#include "script/script.h"
#include "support/hexgen.h"
#include "support/tempdir.h"

extern char** environ;

namespace sim {
namespace {

const std::string kFirmware = PLOVER_BUILD_DIR "/firmware";
const std::string kImage = kFirmware + "/plover.hex";
// GDB takes MIPS addresses sign-extended; a second ELF's symbols need the same offset.
const std::string kSignExtend = "-o 0xffffffff00000000";
// The load road on the demo's card: the loader, LOAD, PROGRAM, the application's start.
const std::string kLoadRoad = R"(hold 1
expect-text "DEMO" within 5s
release 1
press 4
expect-text "App code ID OK" within 5s
press 1
expect-text "Done. Sum=" within 60s
expect-app-started within 10s
)";
const std::string kTicks = "'(anonymous namespace)::ticks'";  // the demo's tick count

bool have_gdb() { return access("/usr/bin/gdb-multiarch", X_OK) == 0; }

struct Output {
    int status = -1;
    std::string text;
};

// Runs a program (no shell) with standard output and error into one file; killed after `limit`.
Output run_program(const std::vector<std::string>& argv, const std::string& out_file,
                   std::chrono::seconds limit = std::chrono::seconds(120)) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    Output o;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) return o;
    posix_spawn_file_actions_destroy(&fa);
    auto deadline = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::ifstream f(out_file);
    std::ostringstream s;
    s << f.rdbuf();
    o.text = s.str();
    return o;
}

// The bootloader on the mips backend with the GDB server, running a script on its own thread:
// it waits at reset for the debugger (as --gdb-wait does).
class DebugRun {
public:
    explicit DebugRun(std::function<void(Handheld&)> setup = {}) {
        cpu_ = std::make_unique<MipsBackend>(hh.dev, kImage);
        if (setup) setup(hh);
        cpu_->set_debug_agent(&server);
    }
    ~DebugRun() { finish(); }

    void start(const std::string& script_text) {
        script::ParseError err;
        auto s = script::parse_script(script_text, "t", false, &err);
        ASSERT_TRUE(s) << err.message();
        thread_ = std::thread([this, s = *s] {
            server.wait_for_debugger();
            script::RunOptions opts;
            opts.out_dir = dir.path.string();
            opts.time_limit = 60 * kClockHz;
            script::Runner runner(hh, *cpu_, opts);
            result = runner.run(s);
        });
    }
    // Runs gdb-multiarch with `file` and the commands, after connecting.
    Output gdb(const std::string& file, const std::vector<std::string>& commands) {
        std::vector<std::string> argv = {"gdb-multiarch", "-q", "-nx", "-batch", "-ex", "set architecture mips:isa32r2",
                                         "-ex", "set confirm off", "-ex", "set pagination off", "-ex", "set remotetimeout 10",
                                         "-ex", "target remote 127.0.0.1:" + std::to_string(server.port())};
        for (const std::string& c : commands) argv.insert(argv.end(), {"-ex", c});
        argv.push_back(file);
        return run_program(argv, dir / "gdb.out");
    }
    void finish() {
        if (!thread_.joinable()) return;
        // A debugger that never connected: a connection that closes at once lets the run go on.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(server.port());
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        close(fd);
        thread_.join();
    }
    Cycle now() const { return hh.dev.now(); }

    TempDir dir;
    Handheld hh;
    GdbServer server{0};
    script::RunResult result;

private:
    std::unique_ptr<MipsBackend> cpu_;
    std::thread thread_;
};

// A hexadecimal figure printed by a `printf "NAME %x\n"` command.
std::optional<uint64_t> printed(const std::string& out, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("(^|\n)" + name + " ([0-9a-f]+)"))) return std::nullopt;
    return std::stoull(m[2].str(), nullptr, 16);
}

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

ElfSymbols symbols(const std::string& elf) {
    ElfSymbols s;
    std::string error;
    EXPECT_TRUE(s.load(elf, &error)) << error;
    return s;
}

uint32_t flash_word(const Device& dev, uint32_t addr) {
    uint32_t w;
    std::memcpy(&w, dev.bus().flash.data() + (phys(addr) - kFlashBase), 4);
    return w;
}

// The first `jal` in `caller` to `callee` whose delay slot is not a nop (at its KSEG0 address).
uint32_t call_with_delay_slot(const Device& dev, const ElfSymbols::Function& caller, const ElfSymbols::Function& callee) {
    uint32_t begin = kKseg0 | caller.phys;
    for (uint32_t a = begin; a + 8 <= begin + caller.size; a += 4) {
        uint32_t w = flash_word(dev, a);
        uint32_t target = ((a + 4) & 0xF0000000u) | ((w & 0x03FFFFFFu) << 2);
        if (w >> 26 == 3 && phys(target) == callee.phys && flash_word(dev, a + 4) != 0) return a;
    }
    return 0;
}

// The demo application from a card, over the whole load road, with the debugger in the
// bootloader first and in the application after: a step over a call whose delay slot sets the
// argument, registers by name and a register written, a global read and watched, device time
// while halted, and breakpoints in flash that leave the flash and its checksum verification as
// they are.
TEST(GdbServer, DebugsTheBootloaderAndTheDemoOverTheLoadRoad) {
    if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed (scripts/setup.sh installs it)";
    DebugRun run([](Handheld& hh) {
        std::string error;
        std::ifstream f(kFirmware + "/DEMO.HEX", std::ios::binary);
        std::string hexfile((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        CardImageSpec spec;
        spec.entries.push_back(CardEntry::file("DEMO.HEX", std::vector<uint8_t>(hexfile.begin(), hexfile.end())));
        fit_to_files(spec);
        auto card = std::make_shared<SdCard>(hh.dev, make_card_image(spec, &error));
        hh.slot.insert(card);
    });
    std::vector<uint8_t> boot_before = run.hh.dev.bus().boot;
    std::vector<uint8_t> loader_before(run.hh.dev.bus().flash.begin(), run.hh.dev.bus().flash.begin() + 0x8000);

    ElfSymbols loader = symbols(kFirmware + "/plover.elf");
    const ElfSymbols::Function* main = loader.find("main");
    const ElfSymbols::Function* delay = loader.find("do_delay(unsigned int)");
    ASSERT_TRUE(main && delay);
    uint32_t call = call_with_delay_slot(run.hh.dev, *main, *delay);
    ASSERT_NE(call, 0u) << "main calls do_delay with its argument set in the delay slot";

    run.start(kLoadRoad + "expect-text \"Demo application\" within 5s\nwait 300ms\n");
    Output g = run.gdb(kFirmware + "/plover.elf",
                       {"info registers", "break *" + hex(call), "continue", "printf \"at %x\\n\", $pc",
                        "x/2i $pc", "stepi", "printf \"stepped %x\\n\", $pc", "printf \"ra %x\\n\", $ra",
                        "printf \"a0 %x\\n\", $a0", "printf \"word %x\\n\", *(unsigned *)" + hex(call),
                        "monitor time", "python import time; time.sleep(0.3)", "monitor time",
                        "set $t3 = 0x12345678", "printf \"t3 %x\\n\", $t3", "delete",
                        "add-symbol-file " + kFirmware + "/demo.elf " + kSignExtend, "break drawticks", "continue",
                        "continue", "printf \"ticks %x\\n\", " + kTicks, "delete", "watch " + kTicks, "continue",
                        "delete", "set var " + kTicks + " = 0x40", "printf \"ticks-set %x\\n\", " + kTicks, "detach"});
    run.finish();
    SCOPED_TRACE(g.text);
    EXPECT_EQ(g.status, 0);
    for (const char* reg : {"status", "lo", "hi", "badvaddr", "cause", "pc", "epc", "count", "compare", "sp", "ra"})
        EXPECT_NE(g.text.find(reg), std::string::npos) << "info registers names " << reg;
    EXPECT_EQ(printed(g.text, "at"), call);
    EXPECT_EQ(printed(g.text, "stepped"), kKseg0 | delay->phys) << "the step ran the call and its delay slot";
    EXPECT_EQ(printed(g.text, "ra"), call + 8);
    EXPECT_EQ(printed(g.text, "a0"), 240000u) << "do_delay's argument, set in the delay slot (10 ms)";
    EXPECT_EQ(printed(g.text, "word"), flash_word(run.hh.dev, call)) << "the breakpoint is not in the code";
    EXPECT_EQ(printed(g.text, "t3"), 0x12345678u);
    std::smatch m;
    std::regex time_re("device time [0-9.]+ s \\(([0-9]+) cycles");
    std::vector<std::string> times;
    for (auto it = std::sregex_iterator(g.text.begin(), g.text.end(), time_re); it != std::sregex_iterator(); ++it)
        times.push_back((*it)[1].str());
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[0], times[1]) << "device time stands still while halted";
    EXPECT_EQ(printed(g.text, "ticks"), 10u) << "the second drawticks comes after ten ticks";
    EXPECT_NE(g.text.find("Old value = 10"), std::string::npos);
    EXPECT_NE(g.text.find("New value = 11"), std::string::npos);
    EXPECT_EQ(printed(g.text, "ticks-set"), 0x40u);

    // The script waited while the CPU was halted and every expectation held after the detach:
    // the programming run and the checksum verification saw the code as it is.
    EXPECT_EQ(run.result.status, script::kPassed) << run.result.message;
    EXPECT_EQ(run.hh.dev.bus().boot, boot_before);
    EXPECT_TRUE(std::equal(loader_before.begin(), loader_before.end(), run.hh.dev.bus().flash.begin()));
}

// An application that faults: the debugger stops at the exception with SIGSEGV, before the
// bootloader's vector runs, with EPC at the store and Cause saying bus error.
TEST(GdbServer, StopsAtAnExceptionOfAFaultingApplication) {
    if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed (scripts/setup.sh installs it)";
    const std::string elf = kFirmware + "/test/fault_app.elf";
    DebugRun run([&](Handheld& hh) {
        std::string error;
        auto file = tools::read_file(elf, &error);
        tools::Image img;
        ASSERT_TRUE(file && tools::load_elf(*file, &img, &error)) << error;
        hexgen::Bytes region(0x38000, 0xFF);
        for (const auto& [at, bytes] : img.runs())
            for (size_t i = 0; i < bytes.size(); i++)
                if (at + i >= 0x1D008000 && at + i < 0x1D040000) region[at + i - 0x1D008000] = bytes[i];
        while (!region.empty() && region.back() == 0xFF) region.pop_back();
        auto& flash = hh.dev.bus().flash;
        std::copy(region.begin(), region.end(), flash.begin() + 0x8000);
        uint32_t sum = hexgen::region_sum(region);
        std::memcpy(flash.data() + 0x3FFFC, &sum, 4);
        hh.dev.flash_changed(0x1D008000, 0x38000);
    });
    ElfSymbols app = symbols(elf);
    const ElfSymbols::Function* main = app.find("main");
    ASSERT_TRUE(main);
    run.start("wait 4s\n");  // the application starts, faults, and the device resets
    Output g = run.gdb(elf, {"break main", "continue", "printf \"count %x\\n\", faultcount", "continue",
                             "printf \"pc %x\\n\", $pc", "printf \"epc %x\\n\", $epc", "printf \"cause %x\\n\", $cause",
                             "printf \"count %x\\n\", faultcount", "x/i $epc", "detach"});
    run.finish();
    SCOPED_TRACE(g.text);
    EXPECT_NE(g.text.find("Breakpoint 1"), std::string::npos);
    EXPECT_EQ(printed(g.text, "count"), 0u) << "faultcount at main";
    EXPECT_NE(g.text.find("received signal SIGSEGV"), std::string::npos);
    EXPECT_EQ(printed(g.text, "pc"), 0x9D000180u) << "at the exception vector, before it runs";
    auto epc = printed(g.text, "epc");
    ASSERT_TRUE(epc);
    EXPECT_GE(phys(uint32_t(*epc)), main->phys);
    EXPECT_LT(phys(uint32_t(*epc)), main->phys + main->size) << "EPC at the store in main";
    EXPECT_EQ((printed(g.text, "cause").value_or(0) >> 2) & 31, 7u) << "a data bus error";
    EXPECT_NE(g.text.find("count 3"), std::string::npos) << "faultcount at the fault";
    EXPECT_NE(g.text.find("sw\t"), std::string::npos) << "the faulting instruction is a store";
    EXPECT_EQ(run.result.status, script::kPassed) << run.result.message;
    EXPECT_GE(run.hh.dev.resets(ResetCause::Software), 1u) << "after the detach, the vector ran: a software reset";
}

// The server's answers to a client that is not GDB: bad checksums, addresses outside the map,
// writes to flash, breakpoints that cannot be, unknown packets.
TEST(GdbServer, AnswersARawClientSafely) {
    DebugRun run;
    run.start("wait 10ms\n");
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(run.server.port());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string buf;
    auto exchange = [&](const std::string& body) {
        unsigned sum = 0;
        for (unsigned char c : body) sum += c;
        char tail[4];
        std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
        std::string pkt = "$" + body + tail;
        send(fd, pkt.data(), pkt.size(), 0);
        for (;;) {
            size_t end = buf.find('#', buf.find('$'));
            if (buf.find('$') != std::string::npos && end != std::string::npos && end + 3 <= buf.size()) {
                std::string reply = buf.substr(buf.find('$') + 1, end - buf.find('$') - 1);
                buf.erase(0, end + 3);
                return reply;
            }
            char b[4096];
            ssize_t n = recv(fd, b, sizeof b, 0);
            if (n <= 0) return std::string("<closed>");
            buf.append(b, size_t(n));
        }
    };
    // A packet with a wrong checksum is refused ('-') and nothing else happens.
    send(fd, "$g#00", 5, 0);
    char nak = 0;
    EXPECT_EQ(recv(fd, &nak, 1, 0), 1);
    EXPECT_EQ(nak, '-');
    EXPECT_EQ(exchange("?"), "T05thread:1;");
    const std::pair<std::string, std::string> cases[] = {
        {"m0,4", "E01"},                       // a physical address: not the processor's
        {"m9d000000,4", ""},                   // flash: readable (compared below)
        {"mbfc00000,4", ""},                   // boot flash
        {"m80010000,4", "E01"},                // past the end of RAM
        {"M9d000000,4:00000000", "E01"},       // flash is not written by the debugger
        {"Ma0000100,2:abcd", "OK"},            // RAM is
        {"ma0000100,2", "abcd"},
        {"Ma0000100,2:zz", "E01"},
        {"Z0,9d000002,4", "E01"},              // not an instruction boundary
        {"Z0,10000000,4", "E01"},              // not an address of code
        {"Z2,9d000000,4", "E01"},              // watchpoints only on RAM
        {"Z2,a0000100,4", "OK"},
        {"z2,a0000100,4", "OK"},
        {"Z9,0,0", ""},                        // unknown kind
        {"p25", "00000000"},                   // PC is register 37
        {"p200", "E01"},
        {"P3=78563412", "OK"},
        {"p3", "78563412"},
        {"qXfer:features:read:target.xml:ffff,10", "l"},
        {"vFlashErase:0,4", ""},
        {"mffffffff,4", "E01"},
    };
    for (auto& [pkt, want] : cases) {
        std::string got = exchange(pkt);
        if (pkt == "m9d000000,4" || pkt == "mbfc00000,4")
            EXPECT_EQ(got.size(), 8u) << pkt;
        else if (pkt == "p25")
            EXPECT_EQ(got, "0000c0bf") << pkt << ": the reset vector";
        else
            EXPECT_EQ(got, want) << pkt;
    }
    EXPECT_NE(exchange("qXfer:memory-map:read::0,4000").find("<memory type=\"rom\" start=\"0x9d000000\" length=\"0x40000\"/>"),
              std::string::npos);
    EXPECT_EQ(exchange("D"), "OK");
    close(fd);
    run.finish();
    EXPECT_EQ(run.result.status, script::kPassed);
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

// A debugger that attaches at once and only ever continues.
struct ContinuingAgent : DebugAgent {
    bool wants_halt() override { return false; }
    bool attached() const override { return true; }
    Resume halted(DebugTarget&, const StopReason&) override {
        halts++;
        return Resume::Continue;
    }
    int halts = 0;
};

std::vector<uint8_t> demo_card_image(std::string* error) {
    std::ifstream f(kFirmware + "/DEMO.HEX", std::ios::binary);
    std::string hexfile((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    CardImageSpec spec;
    spec.entries.push_back(CardEntry::file("DEMO.HEX", std::vector<uint8_t>(hexfile.begin(), hexfile.end())));
    fit_to_files(spec);
    return make_card_image(spec, error);
}

// Under a debugger that never stops it, the device does what it does without one: the same
// flash after the programming run, the same screen.
TEST(GdbServer, AnAttachedDebuggerChangesNothingTheDeviceDoes) {
    const char* road = "hold 1\nexpect-text \"DEMO\" within 5s\nrelease 1\npress 4\nexpect-text \"App code ID OK\" within 5s\n"
                       "press 1\nexpect-text \"Done. Sum=\" within 60s\nexpect-app-started within 10s\n"
                       "expect-text \"Demo application\" within 5s\n";
    std::vector<uint8_t> flash[2];
    for (int attached = 0; attached < 2; attached++) {
        Handheld hh;
        std::string error;
        hh.slot.insert(std::make_shared<SdCard>(hh.dev, demo_card_image(&error)));
        MipsBackend cpu(hh.dev, kImage);
        ContinuingAgent agent;
        if (attached) cpu.set_debug_agent(&agent);
        script::ParseError err;
        auto s = script::parse_script(road, "t", false, &err);
        TempDir dir;
        script::RunOptions opts;
        opts.out_dir = dir.path.string();
        script::Runner runner(hh, cpu, opts);
        auto r = runner.run(*s);
        EXPECT_EQ(r.status, script::kPassed) << (attached ? "attached: " : "") << r.message;
        if (attached) EXPECT_EQ(agent.halts, 1) << "the attach only";
        flash[attached] = hh.dev.bus().flash;
    }
    size_t differ = 0, first = 0;
    for (size_t i = 0; i < flash[0].size(); i++)
        if (flash[0][i] != flash[1][i] && !differ++) first = i;
    EXPECT_EQ(differ, 0u) << "bytes of flash differ, the first at 0x" << std::hex << (kFlashBase + first);
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

TEST(GdbServer, TheNativeBackendSaysItHasNone) {
    TempDir dir;
    Output o = run_program({PLOVER_BUILD_DIR "/bin/plover-sim", "--cpu", "native", "--gdb", "0", "--out", dir / "out",
                            "-e", "wait 1ms"},
                           dir / "out.txt");
    EXPECT_EQ(o.status, 2) << o.text;
    EXPECT_NE(o.text.find("native backend has no GDB server"), std::string::npos) << o.text;
    o = run_program({PLOVER_BUILD_DIR "/bin/plover-sim", "--gdb-wait", "-e", "wait 1ms"}, dir / "out.txt");
    EXPECT_EQ(o.status, 2) << "--gdb-wait needs --gdb: " << o.text;
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

// The edges of one signal in a VCD file, as (time in ns, level), read back from the file.
std::vector<std::pair<uint64_t, char>> vcd_edges(const std::string& path, const std::string& signal) {
    std::ifstream f(path);
    std::string line, id;
    std::vector<std::pair<uint64_t, char>> edges;
    uint64_t t = 0;
    bool initial = false;  // the values of $dumpvars are no edges
    while (std::getline(f, line)) {
        if (line == "$dumpvars" || line == "$end") initial = line == "$dumpvars";
        if (initial) continue;
        std::istringstream s(line);
        std::string w[6];
        s >> w[0] >> w[1] >> w[2] >> w[3] >> w[4];
        if (w[0] == "$var" && w[4] == signal) id = w[3];
        else if (!line.empty() && line[0] == '#') t = std::stoull(line.substr(1));
        else if (!id.empty() && line.size() == 1 + id.size() && (line[0] == '0' || line[0] == '1') && line.substr(1) == id)
            edges.push_back({t, line[0]});
    }
    return edges;
}

// The power-down sequence, traced by plover-sim --vcd: 1000 pulses of 100 us on the power-down
// line (and as many gaps), read back from the file; sigrok-cli reads the file too.
TEST(PinTrace, ThePowerDownPulseTrainReadBackFromTheFile) {
    TempDir dir;
    std::string vcd = dir / "powerdown.vcd";
    Output o = run_program({PLOVER_BUILD_DIR "/bin/plover-sim", "--vcd", vcd, "--vcd-signals", "power_down,led",
                            "--out", dir / "out", "-e",
                            "wait 300ms; press power for 1200ms; expect-text \"Awaiting Powerdown\" within 3s; wait 700ms"},
                           dir / "out.txt");
    ASSERT_EQ(o.status, 0) << o.text;
    auto edges = vcd_edges(vcd, "power_down");
    // The line goes high as the board is set up; the train's first pulse starts from there.
    std::vector<uint64_t> highs, lows;
    for (size_t i = 1; i < edges.size(); i++)
        (edges[i].second == '0' ? highs : lows).push_back(edges[i].first - edges[i - 1].first);
    ASSERT_EQ(highs.size(), 1000u) << "falling edges";
    ASSERT_EQ(lows.size(), 999u) << "rising edges within the train";
    EXPECT_EQ(edges.back().second, '0') << "the line is left low";
    // 100 us of do_delay, and the few instructions of the loop around it (1.5 %).
    for (size_t i = 1; i < highs.size(); i++) EXPECT_NEAR(double(highs[i]), 100e3, 2e3) << "pulse " << i;
    for (uint64_t l : lows) EXPECT_NEAR(double(l), 100e3, 2e3);
    EXPECT_NEAR(double(edges.back().first - edges[edges.size() - 1999].first), 200e6, 4e6) << "the train takes 200 ms";
    EXPECT_FALSE(vcd_edges(vcd, "led").empty());

    if (access("/usr/bin/sigrok-cli", X_OK) != 0) GTEST_SKIP() << "sigrok-cli is not installed";
    // Sampled at 1 MHz, the pulses as sigrok counts them.
    Output s = run_program({"sigrok-cli", "-i", vcd, "-I", "vcd:downsample=1000", "-O", "csv"}, dir / "sigrok.txt");
    ASSERT_EQ(s.status, 0) << s.text.substr(0, 400);
    std::istringstream csv(s.text);
    std::string line;
    int column = -1, falls = 0;
    char last = 0;
    while (std::getline(csv, line)) {
        if (line.rfind("; Channels", 0) == 0) {
            std::string names = line.substr(line.find(':') + 1);
            column = int(std::count(names.begin(), names.begin() + long(names.find("power_down")), ','));
        }
        if (line.empty() || line[0] == ';' || !std::isdigit(static_cast<unsigned char>(line[0])) || column < 0) continue;
        char v = line[size_t(2 * column)];
        if (last == '1' && v == '0') falls++;
        last = v;
    }
    EXPECT_EQ(falls, 1000) << "sigrok-cli sees the pulses";
}

TEST(PinTrace, NamesTheSignalsItKnows) {
    TempDir dir;
    Output o = run_program({PLOVER_BUILD_DIR "/bin/plover-sim", "--cpu", "native", "--vcd", dir / "x.vcd",
                            "--vcd-signals", "led,nonesuch", "--out", dir / "out", "-e", "wait 1ms"},
                           dir / "out.txt");
    EXPECT_EQ(o.status, 2) << o.text;
    EXPECT_NE(o.text.find("no signal \"nonesuch\""), std::string::npos) << o.text;
    EXPECT_NE(o.text.find("spi2_bits"), std::string::npos) << "the names it knows: " << o.text;
    // The native backend traces the same pins, bit edges of the panel's bus included.
    o = run_program({PLOVER_BUILD_DIR "/bin/plover-sim", "--cpu", "native", "--vcd", dir / "x.vcd", "--vcd-signals",
                     "card_cs_sense,spi1_out,spi1_bits", "--out", dir / "out", "-e", "wait 100ms"},
                    dir / "out.txt");
    EXPECT_EQ(o.status, 0) << o.text;
    EXPECT_GT(vcd_edges(dir / "x.vcd", "clock").size(), 1000u) << "clock edges of the panel's bits";
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

// The profile of the load road (the demo from a card, programmed and started): the functions
// that take most device time are the panel's command writes and the flash controller's waits,
// and the samples add up to the run's device time. The calls counted are those of one boot
// that draws its screens glyph by glyph.
TEST(Profile, NamesWhereTheLoadRoadSpendsDeviceTime) {
    TempDir dir;
    std::filesystem::create_directories(dir.path / "card");
    std::filesystem::copy_file(kFirmware + "/DEMO.HEX", dir.path / "card" / "DEMO.HEX");
    std::string script = dir.write("load.scenario", kLoadRoad);
    Output o = run_program({PLOVER_BUILD_DIR "/bin/plover-sim", "--card-dir", dir / "card", "--profile", dir / "profile.txt",
                            "--elf", kFirmware + "/plover.elf", "--out", dir / "out", script},
                           dir / "out.txt");
    ASSERT_EQ(o.status, 0) << o.text;
    std::ifstream f(dir / "profile.txt");
    std::string line;
    std::vector<std::pair<uint64_t, std::string>> rows;
    std::map<std::string, uint64_t> calls;
    uint64_t total = 0;
    while (std::getline(f, line)) {
        if (line.rfind("# device time", 0) == 0) total = std::stoull(line.substr(line.find(": ") + 2));
        if (line.empty() || line[0] == '#') continue;
        size_t last = line.rfind('\t'), before = line.rfind('\t', last - 1);
        std::string name = line.substr(last + 1), count = line.substr(before + 1, last - before - 1);
        rows.emplace_back(std::stoull(line), name);
        if (count != "-") calls[name] = std::stoull(count);
    }
    // One boot: the start-up, main, the card's mount and the programming run once each.
    for (const char* once : {"_startup", "main", "inithardware()", "fat_mount()", "program(Boot&)"})
        EXPECT_EQ(calls[once], 1u) << once;
    // The screens' texts are a few thousand characters: the picker's list, the progress lines
    // with their hexadecimal figures, the sum. Each goes through dispchar once, and each
    // number drawn is one disphex call of a few digits.
    EXPECT_GT(calls["dispchar(unsigned int)"], 500u);
    EXPECT_LT(calls["dispchar(unsigned int)"], 20000u);
    EXPECT_GE(calls["dispchar(unsigned int)"], 2 * calls["disphex(unsigned int, unsigned int)"]);
    EXPECT_GT(calls["disphex(unsigned int, unsigned int)"], 0u);
    // Each flash row written is one flash operation at least; every panel command is counted.
    EXPECT_GE(calls["(anonymous namespace)::run_operation(unsigned int)"], calls["do_flash(unsigned int)"]);
    EXPECT_GT(calls["do_flash(unsigned int)"], 10u);
    EXPECT_GT(calls["oledcmd(unsigned int)"], calls["dispchar(unsigned int)"]) << "a glyph is several commands";
    ASSERT_GE(rows.size(), 10u);
    uint64_t sum = 0;
    for (size_t i = 0; i < rows.size(); i++) {
        sum += rows[i].first;
        if (i) EXPECT_GE(rows[i - 1].first, rows[i].first) << "the most first";
    }
    EXPECT_EQ(sum, total);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(o.text, m, std::regex("device time ([0-9.]+)s")));
    EXPECT_NEAR(double(total) * 50e-6, std::stod(m[1].str()), 0.01) << "a sample every 50 us of the run";
    std::vector<std::string> top;
    for (size_t i = 0; i < 4; i++) top.push_back(rows[i].second);
    for (const char* f : {"oledcmd(unsigned int)", "(anonymous namespace)::run_operation(unsigned int)"})
        EXPECT_NE(std::find(top.begin(), top.end(), f), top.end()) << f << " among the first four";

    o = run_program({PLOVER_BUILD_DIR "/bin/plover-sim", "--cpu", "native", "--profile", dir / "p.txt", "-e", "wait 1ms",
                     "--out", dir / "out"},
                    dir / "out.txt");
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.text.find("no program counter"), std::string::npos) << o.text;
}

}  // namespace
}  // namespace sim
