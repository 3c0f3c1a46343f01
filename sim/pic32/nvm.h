// The flash (NVM) controller: NVMCON, NVMKEY, NVMADDR, NVMDATA, NVMSRCADDR.
//
// Stricter than the chip. An operation starts only when a write sets WR while WREN is already
// set and the two bus writes just before it were the keys 0xAA996655 and 0x556699AA to NVMKEY.
// Its target must be aligned to its size and lie in program flash (0x1D000000-0x1D03FFFF).
// Anything else starts nothing and is recorded as a misuse. Programming ANDs into the flash
// (it can only clear bits), erasing sets a page to 0xFF. WR reads 1 for the operation's
// duration; the flash changes when it ends. A reset while an operation runs cuts it off: the
// flash keeps its old content and the log marks the operation as not completed.
//
// For power-cut tests the model can cut the power itself at one chosen operation: just before
// it starts, half-way through it (leaving it partly done, as a real cut does), or just after it
// ends (see cut_at).
//
// For tests of the firmware's checks it can also make a chosen operation fail (see fail_at): end
// with WRERR or LVDERR set and the flash untouched, or end without an error but with chosen bits
// left as they were. The error bits stay set until a no-operation (NVMOP 0) or a reset.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "board/bits.h"
#include "core/sfr.h"
#include "device.h"

namespace sim {

struct NvmTiming {
    Cycle word = 1233;    // 411 FRC cycles at 8 MHz: about 51 us
    Cycle row = 20025;    // 6675 FRC cycles: about 834 us
    Cycle page = 60033;   // 20011 FRC cycles: about 2.5 ms
    // The older datasheets' figures (maxima): 40 us, 4.5 ms, 20 ms.
    static NvmTiming older() { return {from_us(40), from_us(4500), from_ms(20)}; }
};

class Nvm : public SfrModel {
public:
    explicit Nvm(Device& dev);
    enum Reg { CON = 0, KEY, ADDR, DATA, SRCADDR };
    enum class Kind : uint8_t { Word = 0, Row = 1, PageErase = 2 };
    static constexpr uint32_t WR = NVMCON_WR, WREN = NVMCON_WREN, WRERR = NVMCON_WRERR,
                              LVDERR = NVMCON_LVDERR, NVMOP = 0xF;  // NVMOP: the operation's field
    static constexpr uint32_t kAppBase = memory_map::APP_BASE, kAppEnd = memory_map::APP_END;

    // A failure made on purpose. WriteError and LowVoltage: the operation changes nothing and
    // ends with WRERR, or LVDERR, set. Unprogrammed: it ends normally, but the bits of `mask` in
    // every word of its target keep their old value (programs leave them 1, where they were 1;
    // an erase leaves them 0, where they were 0).
    enum class FaultKind : uint8_t { None = 0, WriteError, LowVoltage, Unprogrammed };
    struct Fault {
        FaultKind kind = FaultKind::None;
        uint32_t mask = 0xFFFFFFFF;
    };
    static const char* fault_name(FaultKind k);

    struct Op {
        Cycle start;
        Cycle end;
        Kind kind;
        uint32_t addr;  // physical
        bool completed;
        FaultKind fault = FaultKind::None;  // made to fail (fail_at)
    };
    struct Misuse {
        Cycle at;
        std::string what;
    };

    void reset() override;
    uint32_t read(size_t i) override;
    void write(size_t i, uint32_t v) override;

    void set_timing(NvmTiming t) { timing_ = t; }
    const NvmTiming& timing() const { return timing_; }
    bool busy() const { return value(CON) & WR; }
    // NVMCON changes by itself only as the operation under way ends.
    Cycle next_change(uint32_t addr) const override {
        return addr == regs_[CON].addr && busy() ? current_.end : kNever;
    }
    bool timed(uint32_t addr) const override { return addr == regs_[CON].addr; }
    bool changes_by_itself() const override { return true; }

    const std::vector<Op>& log() const { return log_; }
    uint64_t count(Kind k) const { return counts_[size_t(k)]; }
    const std::vector<Misuse>& misuses() const { return misuses_; }
    // Operations (started) whose target is not inside the application region.
    uint64_t outside_app_region() const { return outside_app_; }
    // Programmed bytes whose requested value (other than 0xFF) needed a 0 turned back into 1,
    // so that the flash holds something else than what was asked for.
    uint64_t and_conflicts() const { return and_conflicts_; }
    void clear_log();

    // Power-cut injection. Operation `k` counts the operations started after the call (0: the
    // next one). Before: the write that would start it cuts the power instead, nothing changes.
    // Middle: the power goes when `fraction` of its time has passed, and the operation is left
    // partly done: a row or word program has cleared only some of the bits it had to clear (the
    // words in order, the bits of the word in flight from bit 0 up), a page erase has set only
    // some of the page's bits (the words in order, the word in flight from bit 0 up). After: the
    // power goes the moment it has ended. One cut at a time; it fires once.
    enum class CutPhase : uint8_t { Before = 0, Middle = 1, After = 2 };
    void cut_at(uint64_t k, CutPhase phase, double fraction = 0.5);
    void disarm_cut() { cut_armed_ = false; }
    bool cut_fired() const { return cut_fired_; }
    // Operations started since the latest cut_at (or since construction).
    uint64_t ops_started() const { return ops_started_; }
    // What a cut after `fraction` of the current operation leaves in flash (used by the cut).
    void apply_partial(double fraction);
    static const char* phase_name(CutPhase p);

    static const char* kind_name(Kind k);

    // Makes operation `k` fail as `f` says; `k` counts the operations started after the call (0:
    // the next one). Several may be armed at once; each fires once. No-operations do not count.
    void fail_at(uint64_t k, Fault f);
    void disarm_faults() { faults_.clear(); }
    // Operations made to fail so far.
    uint64_t faults_fired() const { return faults_fired_; }

private:
    void start_operation();
    void finish();
    void misuse(std::string what);
    void fire_cut_now();

    NvmTiming timing_;
    uint64_t key1_seq_ = 0;  // write number of the first key, 0: none
    uint64_t key2_seq_ = 0;
    Scheduler::Id pending_ = 0;
    Op current_{};
    uint8_t rowbuf_[128] = {};
    uint32_t word_ = 0;
    std::vector<Op> log_;
    uint64_t counts_[3] = {};
    std::vector<Misuse> misuses_;
    uint64_t outside_app_ = 0;
    uint64_t and_conflicts_ = 0;
    uint64_t ops_started_ = 0;
    bool cut_armed_ = false, cut_fired_ = false;
    uint64_t cut_op_ = 0;
    CutPhase cut_phase_ = CutPhase::Before;
    double cut_fraction_ = 0.5;
    Scheduler::Id cut_event_ = 0;
    struct Armed {
        uint64_t op;  // in started_total_
        Fault fault;
    };
    std::vector<Armed> faults_;
    uint64_t started_total_ = 0;
    uint64_t faults_fired_ = 0;
    Fault current_fault_{};
};

}  // namespace sim
