// The flash (NVM) controller: NVMCON, NVMKEY, NVMADDR, NVMDATA, NVMSRCADDR.
//
// Stricter than the chip. An operation starts only when a write sets WR while WREN is already
// set and the two bus writes just before it were the keys 0xAA996655 and 0x556699AA to NVMKEY.
// Its target must be aligned to its size and lie in program flash (0x1D000000-0x1D03FFFF).
// Anything else starts nothing and is recorded as a misuse. Programming ANDs into the flash
// (it can only clear bits), erasing sets a page to 0xFF. WR reads 1 for the operation's
// duration; the flash changes when it ends. A reset while an operation runs cuts it off: the
// flash keeps its old content and the log marks the operation as not completed.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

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
    static constexpr uint32_t WR = 0x8000, WREN = 0x4000, NVMOP = 0xF;
    static constexpr uint32_t kAppBase = 0x1D008000, kAppEnd = 0x1D040000;

    struct Op {
        Cycle start;
        Cycle end;
        Kind kind;
        uint32_t addr;  // physical
        bool completed;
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

    const std::vector<Op>& log() const { return log_; }
    uint64_t count(Kind k) const { return counts_[size_t(k)]; }
    const std::vector<Misuse>& misuses() const { return misuses_; }
    // Operations (started) whose target is not inside the application region.
    uint64_t outside_app_region() const { return outside_app_; }
    // Programmed bytes whose requested value (other than 0xFF) needed a 0 turned back into 1,
    // so that the flash holds something else than what was asked for.
    uint64_t and_conflicts() const { return and_conflicts_; }
    void clear_log();

    static const char* kind_name(Kind k);

private:
    void start_operation();
    void finish();
    void misuse(std::string what);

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
};

}  // namespace sim
