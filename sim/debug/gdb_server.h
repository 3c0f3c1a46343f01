// A GDB remote serial protocol server for the mips backend, on 127.0.0.1 only. One debugger
// at a time; another may attach after it detaches. It sends the target description (every
// register by name: the general registers, HI, LO, PC and the CP0 registers Status, Cause,
// EPC, BadVAddr, Count and Compare) and the memory map (RAM read and write, program flash,
// boot flash and the register page read only), and serves:
//   registers (g G p P), memory (m M), continue and step (c s C S vCont), breakpoints and
//   watchpoints (Z0 to Z4: software and hardware breakpoints are the same, nothing is written
//   into flash), Ctrl-C, detach and kill (the device runs on without a debugger), and
//   `monitor time` (device time).
// Stops are reported with a signal: SIGTRAP for a breakpoint, a step or a watchpoint, SIGINT
// for Ctrl-C, and for an exception the signal of its kind (SIGSEGV for a bus error, SIGBUS for
// an address error, SIGILL, SIGFPE, SIGTRAP for a break, SIGSYS), with the CPU at the
// exception vector, EPC, Cause and BadVAddr set, before the vector's first instruction.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "target.h"

namespace sim {

class GdbServer : public DebugAgent {
public:
    // Listens on 127.0.0.1:`port` (0: any free port). Throws std::runtime_error when it cannot.
    explicit GdbServer(uint16_t port);
    ~GdbServer() override;
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    uint16_t port() const { return port_; }
    // Blocks until a debugger connects; the CPU then halts before its next instruction.
    void wait_for_debugger();

    bool wants_halt() override;
    bool attached() const override { return client_ >= 0; }
    Resume halted(DebugTarget& cpu, const StopReason& why) override;

    // The target description and memory map as sent.
    static std::string target_xml();
    static std::string memory_map_xml();

private:
    bool accept_client(int timeout_ms);
    void close_client();
    bool read_packet(std::string& packet);
    void send_packet(const std::string& data);
    // The reply to one packet; a resume ends the halt.
    std::optional<Resume> handle(DebugTarget& cpu, const std::string& packet);
    std::string stop_reply() const;
    std::string monitor(DebugTarget& cpu, const std::string& command);

    int listen_ = -1, client_ = -1;
    uint16_t port_ = 0;
    bool new_client_ = false;  // attached since the CPU last halted
    bool running_ = false;     // the debugger waits for a stop reply
    bool ack_ = true;          // acknowledgements, until QStartNoAckMode
    std::string in_;           // received, not yet handled
    StopReason last_;
    uint32_t pc_at_stop_ = 0;
    std::set<uint32_t> sw_breaks_, hw_breaks_;  // physical addresses of Z0 and Z1 breakpoints
    std::chrono::steady_clock::time_point last_look_{};
};

}  // namespace sim
