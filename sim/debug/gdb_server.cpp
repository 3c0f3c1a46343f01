#include "gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/bus.h"
#include "core/scheduler.h"

namespace sim {
namespace {

// GDB's register numbers for 32-bit MIPS (its own layout, which the target description keeps),
// with the three CP0 registers it has no number for after them.
constexpr unsigned kGdbStatus = 32, kGdbLo = 33, kGdbHi = 34, kGdbBadVAddr = 35, kGdbCause = 36, kGdbPc = 37;
constexpr unsigned kGdbFpuFirst = 38, kGdbFpuLast = 71;  // f0..f31, fcsr, fir: this chip has no FPU
constexpr unsigned kGdbEpc = 72, kGdbCount = 73, kGdbCompare = 74;
constexpr unsigned kGdbRegs = 75;

std::optional<CpuReg> cpu_reg(unsigned n) {
    if (n < 32) return CpuReg(n);
    switch (n) {
        case kGdbStatus: return CpuReg::Status;
        case kGdbLo: return CpuReg::Lo;
        case kGdbHi: return CpuReg::Hi;
        case kGdbBadVAddr: return CpuReg::BadVAddr;
        case kGdbCause: return CpuReg::Cause;
        case kGdbPc: return CpuReg::Pc;
        case kGdbEpc: return CpuReg::Epc;
        case kGdbCount: return CpuReg::Count;
        case kGdbCompare: return CpuReg::Compare;
    }
    return std::nullopt;
}

// GDB's own signal numbers (not the host's).
enum GdbSignal : unsigned { kSigInt = 2, kSigIll = 4, kSigTrap = 5, kSigFpe = 8, kSigBus = 10, kSigSegv = 11, kSigSys = 12 };

unsigned exception_signal(uint32_t exccode) {
    switch (exccode) {
        case 4: case 5: return kSigBus;               // address error (AdEL, AdES)
        case 2: case 3: case 6: case 7: return kSigSegv;  // TLB, bus error (IBE, DBE)
        case 8: return kSigSys;                       // syscall
        case 9: return kSigTrap;                      // break
        case 10: case 11: return kSigIll;             // reserved instruction, coprocessor unusable
        case 12: case 13: case 15: return kSigFpe;    // overflow, trap, floating point
    }
    return kSigTrap;
}

const char kHex[] = "0123456789abcdef";

std::string hex_bytes(const uint8_t* p, size_t n) {
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; i++) {
        s += kHex[p[i] >> 4];
        s += kHex[p[i] & 15];
    }
    return s;
}

std::string hex_le32(uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return hex_bytes(b, 4);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool unhex(const std::string& s, size_t at, size_t n, std::vector<uint8_t>& out) {
    if (at + 2 * n > s.size()) return false;
    out.resize(n);
    for (size_t i = 0; i < n; i++) {
        int h = hex_digit(s[at + 2 * i]), l = hex_digit(s[at + 2 * i + 1]);
        if (h < 0 || l < 0) return false;
        out[i] = uint8_t(h << 4 | l);
    }
    return true;
}

// A hexadecimal number from `at`, up to the first character that is not a digit.
bool parse_hex(const std::string& s, size_t& at, uint64_t& v) {
    size_t start = at;
    v = 0;
    while (at < s.size() && hex_digit(s[at]) >= 0 && at - start < 16) v = v << 4 | uint64_t(hex_digit(s[at++]));
    return at > start;
}

uint32_t le32(const uint8_t* b) { return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24; }

// "addr,len" from `at`; `at` is left on what follows.
bool parse_range(const std::string& s, size_t& at, uint64_t& addr, uint64_t& len) {
    if (!parse_hex(s, at, addr) || at >= s.size() || s[at] != ',') return false;
    at++;
    return parse_hex(s, at, len) && addr <= 0xFFFFFFFFu && len <= 0x10000;
}

// The part of a qXfer object from "off,len": 'm' and more to come, or 'l' and the last of it.
std::string xfer(const std::string& object, const std::string& args) {
    size_t at = 0;
    uint64_t off, len;
    if (!parse_range(args, at, off, len)) return "E01";
    if (off >= object.size()) return "l";
    std::string part = object.substr(off, len);
    return (off + part.size() < object.size() ? "m" : "l") + part;
}

}  // namespace

std::string GdbServer::target_xml() {
    std::string x = "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n"
                    "<architecture>mips:isa32r2</architecture>\n<feature name=\"org.gnu.gdb.mips.cpu\">\n";
    for (unsigned i = 0; i < 32; i++)
        x += "<reg name=\"r" + std::to_string(i) + "\" bitsize=\"32\" regnum=\"" + std::to_string(i) + "\"/>\n";
    x += "<reg name=\"lo\" bitsize=\"32\" regnum=\"33\"/>\n<reg name=\"hi\" bitsize=\"32\" regnum=\"34\"/>\n"
         "<reg name=\"pc\" bitsize=\"32\" regnum=\"37\" type=\"code_ptr\"/>\n</feature>\n"
         "<feature name=\"org.gnu.gdb.mips.cp0\">\n<reg name=\"status\" bitsize=\"32\" regnum=\"32\"/>\n"
         "<reg name=\"badvaddr\" bitsize=\"32\" regnum=\"35\" type=\"data_ptr\"/>\n"
         "<reg name=\"cause\" bitsize=\"32\" regnum=\"36\"/>\n</feature>\n"
         // The chip has no FPU; GDB's MIPS support insists on the feature (its registers read
         // as unavailable).
         "<feature name=\"org.gnu.gdb.mips.fpu\">\n";
    for (unsigned i = 0; i < 32; i++)
        x += "<reg name=\"f" + std::to_string(i) + "\" bitsize=\"32\" type=\"ieee_single\" regnum=\"" +
             std::to_string(kGdbFpuFirst + i) + "\"/>\n";
    x += "<reg name=\"fcsr\" bitsize=\"32\" group=\"float\" regnum=\"70\"/>\n"
         "<reg name=\"fir\" bitsize=\"32\" group=\"float\" regnum=\"71\"/>\n</feature>\n"
         "<feature name=\"org.plover.pic32.cp0\">\n"
         "<reg name=\"epc\" bitsize=\"32\" regnum=\"72\" type=\"code_ptr\" group=\"general\"/>\n"
         "<reg name=\"count\" bitsize=\"32\" regnum=\"73\" group=\"general\"/>\n"
         "<reg name=\"compare\" bitsize=\"32\" regnum=\"74\" group=\"general\"/>\n</feature>\n</target>\n";
    return x;
}

std::string GdbServer::memory_map_xml() {
    char buf[160];
    std::string x = "<?xml version=\"1.0\"?>\n<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
                    "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n<memory-map>\n";
    // GDB takes MIPS addresses sign-extended in some places (from a register) and not in
    // others (from a symbol): each region is there both ways.
    auto region = [&](const char* type, uint32_t start, uint32_t length) {
        for (const char* high : {"", "ffffffff"}) {
            std::snprintf(buf, sizeof buf, "<memory type=\"%s\" start=\"0x%s%08x\" length=\"0x%x\"/>\n", type, high,
                          start, length);
            x += buf;
        }
    };
    for (uint32_t seg : {0x80000000u, 0xA0000000u}) {
        region("ram", seg | kRamBase, kRamSize);
        region("rom", seg | kFlashBase, kFlashSize);
        region("rom", seg | kBootBase, kBootSize);
    }
    region("ram", 0xA0000000u | kSfrBase, kSfrSize);  // the registers, read without side effects
    return x + "</memory-map>\n";
}

GdbServer::GdbServer(uint16_t port) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) throw std::runtime_error(std::string("GDB server: socket: ") + std::strerror(errno));
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 1) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::string why = std::strerror(errno);
        close(listen_);
        throw std::runtime_error("GDB server: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
    }
    port_ = ntohs(a.sin_port);
}

GdbServer::~GdbServer() {
    close_client();
    if (listen_ >= 0) close(listen_);
}

bool GdbServer::accept_client(int timeout_ms) {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // a step is a packet each way
    client_ = fd;
    new_client_ = true;
    sw_breaks_.clear();
    hw_breaks_.clear();
    running_ = false;
    ack_ = true;
    in_.clear();
    return true;
}

void GdbServer::close_client() {
    if (client_ >= 0) close(client_);
    client_ = -1;
    running_ = false;
}

void GdbServer::wait_for_debugger() {
    while (client_ < 0) accept_client(-1);
}

// Looks at the socket at most every few milliseconds of wall time: a new debugger, Ctrl-C, or
// a debugger gone.
bool GdbServer::wants_halt() {
    if (new_client_) return true;
    auto now = std::chrono::steady_clock::now();
    if (now - last_look_ < std::chrono::milliseconds(10)) return false;
    last_look_ = now;
    if (client_ < 0) return accept_client(0);
    char buf[256];
    for (;;) {
        ssize_t n = recv(client_, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            close_client();
            return false;
        }
        if (n < 0) break;
        in_.append(buf, size_t(n));
    }
    size_t brk = in_.find('\x03');
    if (brk == std::string::npos) return false;
    in_.erase(0, brk + 1);
    return true;
}

bool GdbServer::read_packet(std::string& packet) {
    for (;;) {
        // Drop acknowledgements and a stray Ctrl-C; a packet is $data#xx.
        size_t start = in_.find('$');
        if (start != std::string::npos) {
            size_t end = in_.find('#', start);
            if (end != std::string::npos && end + 3 <= in_.size()) {
                std::string body = in_.substr(start + 1, end - start - 1);
                unsigned sum = 0;
                for (unsigned char c : body) sum += c;
                int h = hex_digit(in_[end + 1]), l = hex_digit(in_[end + 2]);
                in_.erase(0, end + 3);
                bool good = h >= 0 && l >= 0 && unsigned(h << 4 | l) == (sum & 0xFF);
                if (ack_) {
                    char a = good ? '+' : '-';
                    if (send(client_, &a, 1, MSG_NOSIGNAL) != 1) return false;
                }
                if (!good && ack_) continue;
                // Escaped bytes ('}' and the byte xor 0x20).
                packet.clear();
                for (size_t i = 0; i < body.size(); i++)
                    packet += body[i] == '}' && i + 1 < body.size() ? char(body[++i] ^ 0x20) : body[i];
                return true;
            }
        } else {
            in_.clear();
        }
        char buf[4096];
        ssize_t n = recv(client_, buf, sizeof buf, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
        in_.append(buf, size_t(n));
    }
}

void GdbServer::send_packet(const std::string& data) {
    unsigned sum = 0;
    std::string out = "$";
    for (char c : data) {
        if (c == '$' || c == '#' || c == '}' || c == '*') {
            out += '}';
            c = char(c ^ 0x20);
        }
        out += c;
        sum += static_cast<unsigned char>(c);
    }
    out += '#';
    out += kHex[(sum >> 4) & 15];
    out += kHex[sum & 15];
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
        ssize_t n = send(client_, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close_client();
            return;
        }
        p += n;
        left -= size_t(n);
    }
}

std::string GdbServer::stop_reply() const {
    unsigned sig = kSigTrap;
    std::string extra;
    switch (last_.kind) {
        case StopReason::Interrupt: sig = kSigInt; break;
        case StopReason::Exception: sig = exception_signal(last_.exccode); break;
        case StopReason::Watchpoint: {
            const char* kind = last_.watch == WatchKind::Write ? "watch" : last_.watch == WatchKind::Read ? "rwatch" : "awatch";
            char buf[40];
            std::snprintf(buf, sizeof buf, "%s:%08x;", kind, last_.data_addr);
            extra = buf;
            break;
        }
        case StopReason::Breakpoint:
            // Which kind GDB set here (it checks its own breakpoints by that).
            if (hw_breaks_.count(phys(pc_at_stop_))) extra = "hwbreak:;";
            else if (sw_breaks_.count(phys(pc_at_stop_))) extra = "swbreak:;";
            break;
        default: break;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "T%02x", sig);
    return buf + extra + "thread:1;";
}

std::string GdbServer::monitor(DebugTarget& cpu, const std::string& command) {
    if (command == "time") {
        uint64_t c = cpu.device_cycles();
        char buf[96];
        std::snprintf(buf, sizeof buf, "device time %.6f s (%llu cycles of %u Hz)\n", to_seconds(c),
                      static_cast<unsigned long long>(c), unsigned(kClockHz));
        return buf;
    }
    return "monitor commands: time (device time)\n";
}

std::optional<Resume> GdbServer::handle(DebugTarget& cpu, const std::string& p) {
    auto reply = [&](const std::string& s) { send_packet(s); };
    auto starts = [&](const char* prefix) { return p.rfind(prefix, 0) == 0; };
    auto resume_at = [&](size_t at, Resume r) -> std::optional<Resume> {
        uint64_t addr;
        if (at < p.size() && parse_hex(p, at, addr)) cpu.set_reg(CpuReg::Pc, uint32_t(addr));
        running_ = true;
        return r;
    };
    if (p.empty()) return reply(""), std::nullopt;
    switch (p[0]) {
        case '?': return reply(stop_reply()), std::nullopt;
        case 'g': {
            std::string s;
            for (unsigned n = 0; n < kGdbRegs; n++) {
                auto r = cpu_reg(n);
                s += r ? hex_le32(cpu.reg(*r)) : "xxxxxxxx";
            }
            return reply(s), std::nullopt;
        }
        case 'G': {
            std::vector<uint8_t> b;
            for (unsigned n = 0; n < kGdbRegs && 1 + 8 * (n + 1) <= p.size(); n++) {
                auto r = cpu_reg(n);
                if (r && unhex(p, 1 + 8 * n, 4, b)) cpu.set_reg(*r, le32(b.data()));
            }
            return reply("OK"), std::nullopt;
        }
        case 'p': {
            size_t at = 1;
            uint64_t n;
            if (!parse_hex(p, at, n)) return reply("E01"), std::nullopt;
            auto r = n < kGdbRegs ? cpu_reg(unsigned(n)) : std::nullopt;
            if (r) return reply(hex_le32(cpu.reg(*r))), std::nullopt;
            return reply(n < kGdbRegs ? "xxxxxxxx" : "E01"), std::nullopt;
        }
        case 'P': {
            size_t at = 1;
            uint64_t n;
            std::vector<uint8_t> b;
            if (!parse_hex(p, at, n) || at >= p.size() || p[at] != '=' || !unhex(p, at + 1, 4, b))
                return reply("E01"), std::nullopt;
            auto r = n < kGdbRegs ? cpu_reg(unsigned(n)) : std::nullopt;
            if (r) cpu.set_reg(*r, le32(b.data()));
            return reply(r || (n >= kGdbFpuFirst && n <= kGdbFpuLast) ? "OK" : "E01"), std::nullopt;
        }
        case 'm': {
            size_t at = 1;
            uint64_t addr, len;
            if (!parse_range(p, at, addr, len)) return reply("E01"), std::nullopt;
            std::vector<uint8_t> b(len);
            if (!cpu.read_memory(uint32_t(addr), b.data(), b.size())) return reply("E01"), std::nullopt;
            return reply(hex_bytes(b.data(), b.size())), std::nullopt;
        }
        case 'M': {
            size_t at = 1;
            uint64_t addr, len;
            std::vector<uint8_t> b;
            if (!parse_range(p, at, addr, len) || at >= p.size() || p[at] != ':' || !unhex(p, at + 1, len, b) ||
                !cpu.write_memory(uint32_t(addr), b.data(), b.size()))
                return reply("E01"), std::nullopt;
            return reply("OK"), std::nullopt;
        }
        case 'c': return resume_at(1, Resume::Continue);
        case 's': return resume_at(1, Resume::Step);
        case 'C': case 'S': {  // with a signal, which the device has no use for
            size_t semi = p.find(';');
            return resume_at(semi == std::string::npos ? p.size() : semi + 1, p[0] == 'C' ? Resume::Continue : Resume::Step);
        }
        case 'Z': case 'z': {
            size_t at = 3;
            uint64_t addr, len;
            if (p.size() < 4 || p[2] != ',' || !parse_range(p, at, addr, len)) return reply("E01"), std::nullopt;
            bool on = p[0] == 'Z', ok = false;
            switch (p[1]) {
                case '0': case '1': {
                    auto& set = p[1] == '0' ? sw_breaks_ : hw_breaks_;
                    auto& other = p[1] == '0' ? hw_breaks_ : sw_breaks_;
                    uint32_t a = phys(uint32_t(addr));
                    if (on) set.insert(a); else set.erase(a);
                    ok = cpu.set_breakpoint(uint32_t(addr), on || other.count(a));
                    break;
                }
                case '2': ok = cpu.set_watchpoint(uint32_t(addr), uint32_t(len), WatchKind::Write, on); break;
                case '3': ok = cpu.set_watchpoint(uint32_t(addr), uint32_t(len), WatchKind::Read, on); break;
                case '4': ok = cpu.set_watchpoint(uint32_t(addr), uint32_t(len), WatchKind::Access, on); break;
                default: return reply(""), std::nullopt;
            }
            return reply(ok ? "OK" : "E01"), std::nullopt;
        }
        case 'D':
            reply("OK");
            close_client();
            return Resume::Detach;
        case 'k':
            close_client();
            return Resume::Detach;
        case 'H': case 'T': return reply("OK"), std::nullopt;
    }
    if (starts("qSupported"))
        return reply("PacketSize=4000;qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;vContSupported+;"
                     "swbreak+;hwbreak+"),
               std::nullopt;
    if (starts("QStartNoAckMode")) {
        reply("OK");
        ack_ = false;
        return std::nullopt;
    }
    if (starts("qXfer:features:read:target.xml:")) return reply(xfer(target_xml(), p.substr(31))), std::nullopt;
    if (starts("qXfer:memory-map:read::")) return reply(xfer(memory_map_xml(), p.substr(23))), std::nullopt;
    if (starts("qAttached")) return reply("1"), std::nullopt;
    if (starts("qC")) return reply("QC1"), std::nullopt;
    if (starts("qfThreadInfo")) return reply("m1"), std::nullopt;
    if (starts("qsThreadInfo")) return reply("l"), std::nullopt;
    if (starts("qSymbol")) return reply("OK"), std::nullopt;
    if (starts("qRcmd,")) {
        std::vector<uint8_t> b;
        if (!unhex(p, 6, (p.size() - 6) / 2, b)) return reply("E01"), std::nullopt;
        std::string out = monitor(cpu, std::string(b.begin(), b.end()));
        reply("O" + hex_bytes(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
        return reply("OK"), std::nullopt;
    }
    if (starts("vCont?")) return reply("vCont;c;C;s;S"), std::nullopt;
    if (starts("vCont;")) {
        char action = p.size() > 6 ? p[6] : 'c';
        running_ = true;
        return action == 's' || action == 'S' ? Resume::Step : Resume::Continue;
    }
    if (starts("vKill")) {
        reply("OK");
        close_client();
        return Resume::Detach;
    }
    return reply(""), std::nullopt;
}

Resume GdbServer::halted(DebugTarget& cpu, const StopReason& why) {
    last_ = why;
    pc_at_stop_ = cpu.reg(CpuReg::Pc);
    new_client_ = false;
    if (running_ && client_ >= 0) send_packet(stop_reply());
    running_ = false;
    std::string packet;
    while (client_ >= 0) {
        if (!read_packet(packet)) break;
        if (auto r = handle(cpu, packet)) return *r;
    }
    close_client();
    return Resume::Detach;
}

}  // namespace sim
