// What the debugger's hooks cost when no debugger is attached, on the load road (the demo from
// a card, programmed and started) and on the idle road (the bootloader on its warning screen),
// without a GDB server and with one listening, side by side in one run; and how fast a debugger
// single-steps (a client sending step packets as GDB does, over 127.0.0.1).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "cpu/mips/backend.h"
#include "debug/gdb_server.h"
#include "handheld.h"
#include "parts/card_image.h"
#include "parts/sdcard.h"
#include "script/runner.h"
#include "script/script.h"

using namespace sim;

namespace {

const std::string kFirmware = PLOVER_BUILD_DIR "/firmware";

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<uint8_t> demo_card() {
    std::ifstream f(kFirmware + "/DEMO.HEX", std::ios::binary);
    std::string hex((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    CardImageSpec spec;
    spec.entries.push_back(CardEntry::file("DEMO.HEX", std::vector<uint8_t>(hex.begin(), hex.end())));
    fit_to_files(spec);
    std::string error;
    return make_card_image(spec, &error);
}

// Wall seconds of one road, with or without a listening GDB server.
double road(bool load, bool server) {
    Handheld hh;
    if (load) hh.slot.insert(std::make_shared<SdCard>(hh.dev, demo_card()));
    MipsBackend cpu(hh.dev, kFirmware + "/plover.hex");
    std::unique_ptr<GdbServer> gdb;
    if (server) {
        gdb = std::make_unique<GdbServer>(0);
        cpu.set_debug_agent(gdb.get());
    }
    auto t0 = std::chrono::steady_clock::now();
    if (load) {
        script::ParseError err;
        auto s = script::parse_script("hold 1\nexpect-text \"DEMO\" within 5s\nrelease 1\npress 4\n"
                                      "expect-text \"App code ID OK\" within 5s\npress 1\n"
                                      "expect-text \"Done. Sum=\" within 60s\nexpect-app-started within 10s\n",
                                      "bench", false, &err);
        script::RunOptions opts;
        opts.out_dir = "/tmp";
        script::Runner runner(hh, cpu, opts);
        if (runner.run(*s).status != script::kPassed) std::fprintf(stderr, "the load road failed\n");
    } else {
        cpu.run_until(from_ms(2500));  // to the warning screen
        t0 = std::chrono::steady_clock::now();
        cpu.run_until(hh.dev.now() + from_ms(20000));
    }
    return seconds_since(t0);
}

void send_packet(int fd, const std::string& body) {
    unsigned sum = 0;
    for (unsigned char c : body) sum += c;
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
    std::string p = "$" + body + tail;
    send(fd, p.data(), p.size(), 0);
}

// Reads up to the end of one reply packet.
void read_reply(int fd) {
    char c;
    bool body = false;
    int tail = -1;
    while (recv(fd, &c, 1, 0) == 1) {
        if (c == '$') body = true;
        if (body && c == '#') tail = 2;
        else if (tail > 0 && --tail == 0) return;
    }
}

double steps_per_second(int steps) {
    Handheld hh;
    MipsBackend cpu(hh.dev, kFirmware + "/plover.hex");
    GdbServer gdb(0);
    cpu.set_debug_agent(&gdb);
    double rate = 0;
    std::thread client([&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(gdb.port());
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        send_packet(fd, "QStartNoAckMode");
        read_reply(fd);
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < steps; i++) {
            send_packet(fd, "vCont;s");
            read_reply(fd);  // the stop reply
            send_packet(fd, "p25");  // the PC, as GDB reads it after every step
            read_reply(fd);
        }
        rate = steps / seconds_since(t0);
        send_packet(fd, "D");
        read_reply(fd);
        close(fd);
    });
    gdb.wait_for_debugger();
    cpu.run_until(from_ms(50));
    client.join();
    return rate;
}

}  // namespace

int main() {
    constexpr int kRounds = 5;
    double best[2][2] = {{1e9, 1e9}, {1e9, 1e9}};  // [load][server]
    for (int r = 0; r < kRounds; r++)
        for (int load = 0; load < 2; load++)
            for (int server = 0; server < 2; server++) best[load][server] = std::min(best[load][server], road(load, server));
    std::printf("%-52s %10s %10s\n", "best of 5, wall seconds", "no server", "listening");
    std::printf("%-52s %10.3f %10.3f\n", "load road: the demo from a card, programmed, started", best[1][0], best[1][1]);
    std::printf("%-52s %10.3f %10.3f\n", "idle road: 20 s on the warning screen", best[0][0], best[0][1]);
    std::printf("%-52s %10.0f\n", "single steps per second (step, then read the PC)", steps_per_second(5000));
    return 0;
}
