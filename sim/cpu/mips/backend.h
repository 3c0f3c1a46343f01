// The mips backend: the cross-built image runs on a MIPS32 CPU emulator (Unicorn) against the
// same bus and device models as the native backend.
//
// - Memory: RAM, program flash and boot flash are the device's own bytes (RAM read/write,
//   flash read/execute); the SFR page goes through Device::cpu_read/cpu_write.
// - Time: every executed instruction costs one cycle (charged per translated block, before it
//   runs), every SFR access a few more (Costs). Runs are deterministic.
// - Exceptions (exceptions.cpp): the emulator reports them instead of vectoring, so the backend
//   enters the firmware's vector itself: EPC (and Cause.BD in a branch delay slot), Cause.ExcCode
//   and Status.EXL are set, and execution goes on at 0xBFC00380 while Status.BEV is 1, else at
//   EBase + 0x180. Debug exceptions go to 0xBFC00480 with DEPC set.
// - Flash changes (the flash controller, a loaded image) drop the code translated from them.
// - Resets restart the CPU at 0xBFC00000 in its reset state; RAM keeps its content except
//   after a power cut, which the device clears.
// - Reaching the application entry 0x9D009000 from the bootloader is reported to the device.
// - Idle fast-forward (probe.cpp): the backend is the device's state probe. It compares the
//   registers and the RAM pages stored to between two reads of a poll loop (with the Unicorn
//   fast path the emulator's store path shows which; without it, the whole of RAM), and it
//   tells a pure poll loop from its code: one register load, plain arithmetic, branches and
//   watchdog clears, nothing carried from one iteration to the next.
// - The Unicorn fast path (fastpath.h, PLOVER_UNICORN_FASTPATH) only makes it faster: runs are
//   the same cycle for cycle with and without it.
//
// Limits: an access to an address nobody maps ends in a bus error exception whose EPC may
// point to the start of the block that made it; a reset or the pause time is noticed at the
// next block or SFR access, so the rest of the current block still runs (its SFR accesses are
// dropped once a reset is pending).
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "accel/probe.h"
#include "cpu/backend.h"
#include "cpu/mips/fastpath.h"
#include "debug/target.h"
#include "device.h"

struct uc_struct;
struct uc_context;

namespace sim {

struct MipsCosts {
    Cycle instruction = 1;  // cycles per instruction
    Cycle sfr_access = 2;   // extra cycles per access to the SFR page
};

// A debugging session's state (debug.h), kept only while a debugger is attached.
struct MipsDebugSession;

class MipsBackend : public Backend, public StateProbe, public DebugTarget {
public:
    using Costs = MipsCosts;

    // Programs the HEX image into the device's flash (see program_hex_file), resets the device
    // and puts the CPU at the reset vector. Throws std::runtime_error for a missing or bad
    // image, or an emulator that cannot be set up.
    MipsBackend(Device& dev, const std::string& hex_path, Costs costs = Costs{});
    ~MipsBackend() override;
    MipsBackend(const MipsBackend&) = delete;
    MipsBackend& operator=(const MipsBackend&) = delete;

    const char* name() const override { return "mips"; }
    void run_until(Cycle t) override;

    Device& device() { return dev_; }
    uint64_t instructions() const { return instructions_; }
    uint64_t exceptions() const { return exceptions_; }
    uint32_t last_exception_code() const { return last_exccode_; }
    std::optional<CpuException> last_exception() const override { return last_exception_; }
    uint32_t pc() const { return pc_; }
    // The start of the translated block the CPU runs (the profile's sample).
    uint32_t current_block() const { return last_block_; }
    // A general-purpose register (0..31) as the CPU left it at the last stop.
    uint32_t gpr(unsigned n) const;

    // Used by the emulator's callbacks.
    void on_block(uint32_t addr, uint32_t size);
    void run_block(uint32_t addr, uint32_t n);
    [[gnu::noinline]] void on_marked_block(uint32_t addr, uint32_t size, uint32_t n);
    [[gnu::noinline]] void after_due_block();
    uint32_t on_sfr_read(uint32_t offset, unsigned size);
    void on_sfr_write(uint32_t offset, unsigned size, uint32_t value);
    void on_interrupt(uint32_t intno);
    void on_invalid_access(int type, uint32_t addr);
    void on_flash_changed(uint32_t phys_addr, uint32_t len);

    // The CPU's registers and RAM, for the device's idle fast-forward (probe.cpp).
    void note_state() override;
    bool same_state() const override;
    bool pure_poll(Cycle period, uint32_t kicks) const override;
    bool may_repeat() const override { return !straight_read_; }

    // A debugger that may attach while the device runs (nullptr: none; without one the CPU
    // runs exactly as it always does). The CPU as the debugger sees it (debug.cpp).
    void set_debug_agent(DebugAgent* agent) { agent_ = agent; }
    // Counts the entries into these functions (physical start and size) from now on: a block
    // that starts at a function's first instruction, reached from outside the function. The
    // profile's calls; without it the block hook tests one more pointer, nothing else.
    // The counts live on after the backend (the profile is written at the end of the run).
    struct Entries {
        struct Function {
            uint32_t end;  // physical, the function's end
            uint64_t calls = 0;
        };
        std::unordered_map<uint32_t, Function> by_start;  // by physical start
        // The entries into the function that starts at this physical address.
        uint64_t calls(uint32_t phys_start) const;
    };
    std::shared_ptr<const Entries> count_entries(const std::vector<std::pair<uint32_t, uint32_t>>& functions);
    void on_watch(uint32_t addr, unsigned size, bool write);
    uint32_t reg(CpuReg r) override;
    void set_reg(CpuReg r, uint32_t value) override;
    bool read_memory(uint32_t addr, uint8_t* out, size_t n) override;
    bool write_memory(uint32_t addr, const uint8_t* in, size_t n) override;
    bool set_breakpoint(uint32_t addr, bool on) override;
    bool set_watchpoint(uint32_t addr, uint32_t len, WatchKind kind, bool on) override;
    uint64_t device_cycles() const override { return dev_.now(); }

private:
    // --- the emulator (backend.cpp) ---
    void reset_cpu();
    void run_stub(uint32_t offset, uint32_t count);
    bool code_word(uint32_t addr, uint32_t& w) const;
    uint32_t ctx_word(size_t off) const;
    void set_ctx_word(size_t off, uint32_t v);
    void apply_flash_changes();
    void sync_boot_copy();

    Device& dev_;
    Costs costs_;
    uc_struct* uc_ = nullptr;
    uc_context* reset_ctx_ = nullptr;
    uc_context* ctx_ = nullptr;
    size_t ctx_size_ = 0;
    std::vector<uint8_t> boot_copy_;  // boot flash as the emulator maps it (a whole page)
    std::vector<std::pair<uint32_t, uint32_t>> changed_flash_;
    uint32_t pc_ = 0xBFC00000;
    uint32_t last_block_ = 0, last_block_size_ = 4;
    uint64_t instructions_ = 0;
    std::shared_ptr<MipsBackend*> alive_;

    // --- exceptions (exceptions.cpp) ---
    enum class Pending { None, Exception, DebugException };
    void locate_cp0();
    void enter_pending_exception();
    void note_run_error(int err, uint32_t pc);
    void enter_exception(uint32_t exccode, uint32_t pc);
    void enter_debug_exception(uint32_t pc);
    bool in_delay_slot(uint32_t pc) const;
    uint32_t fault_pc();
    // Where the emulator's saved CPU context keeps the CP0 registers that exception entry sets.
    size_t off_epc_ = 0, off_cause_ = 0, off_ebase_ = 0, off_badvaddr_ = 0, off_hflags_ = 0;
    Pending pending_ = Pending::None;
    uint32_t pending_code_ = 0;
    bool pending_fetch_ = false;  // the fault was an instruction fetch from pending_addr_
    uint32_t pending_addr_ = 0;   // address of a bus error
    uint64_t exceptions_ = 0;
    uint32_t last_exccode_ = 0;
    std::optional<CpuException> last_exception_;

    // --- the state probe (probe.cpp) ---
    // The start addresses of the last few blocks of this emulator run, the current one first
    // (kNoBlock: none yet).
    static constexpr uint32_t kNoBlock = 1;  // odd: never a block's address
    // The instruction count at the last register read (it grows at every block), and whether
    // the read under way comes in the same block run as that one.
    uint64_t read_at_ = ~0ull;
    bool straight_read_ = false;
    std::array<uint32_t, 8> recent_{};
    uint32_t recent_pos_ = 0;
    uint32_t recent(size_t i) const { return recent_[(recent_pos_ + recent_.size() - i) % recent_.size()]; }
    void note_block(uint32_t addr) {
        recent_pos_ = (recent_pos_ + 1) % recent_.size();
        recent_[recent_pos_] = addr;
    }
    void start_run_blocks() {
        recent_.fill(kNoBlock);
        recent_pos_ = 0;
    }
    struct PureBlock {
        bool pure = false;
        Cycle period = 0;                                    // cycles per iteration
        std::vector<uint32_t> starts;                        // the loop's blocks, the head first
        std::vector<std::pair<unsigned, int32_t>> stores;  // (base register, offset)
        uint32_t end = 0;  // just past the code looked at (virtual, as the head)
    };
    mutable std::unordered_map<uint32_t, PureBlock> pure_blocks_;  // by the head's address
    mutable uint32_t pure_key_ = kNoBlock;                         // the last one looked up
    mutable const PureBlock* pure_ = nullptr;
    void forget_pure_blocks();
    void forget_pure_blocks(uint32_t phys_begin, uint32_t phys_end);
    std::array<uint32_t, 34> noted_regs_{};
    std::vector<uint8_t> noted_ram_ = std::vector<uint8_t>(kRamSize);
    mips::RamWatch watch_;
    void check_ram_watch();
    void read_state_regs(std::array<uint32_t, 34>& r) const;

    // --- the debugger (debug.cpp) ---
    DebugAgent* agent_ = nullptr;
    std::unique_ptr<MipsDebugSession> dbg_;
    void debug_turn(bool entered_exception, uint32_t exccode);
    bool debug_block(uint32_t addr, uint32_t size, uint32_t& charged);
    void after_debug_run();
    uint64_t debug_count() const;
    void count_one();
    void start_debugging();
    void stop_debugging();
    uint32_t cp0_by_stub(unsigned which, const uint32_t* write);
    std::shared_ptr<Entries> entries_;
    void count_entry(uint32_t addr);
};

}  // namespace sim
