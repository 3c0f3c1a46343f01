// Where device time goes: the CPU's place sampled at a fixed period of device time (the start
// of the translated block it runs), named by function from the ELF files given (--elf), and
// written as a table: per function its samples, its self time and its share, the most first.
// With each function its calls, when the backend counts the entries into functions (`calls`:
// by the function's physical start; the mips backend's count_entries). Time the device spends
// in idle fast-forward is sampled like any other: the jumps stop at each sample.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "cpu/elf_symbols.h"
#include "device.h"

namespace sim {

class Profiler {
public:
    static constexpr Cycle kPeriod = 1200;  // 50 us
    // Samples `where()` every kPeriod cycles from now on (while the device is powered).
    void start(Device& dev, std::function<uint32_t()> where);
    void count_calls(std::function<uint64_t(uint32_t)> calls) { calls_ = std::move(calls); }
    bool write(const std::string& path, const ElfSymbols& symbols, std::string* error) const;
    uint64_t samples() const { return total_; }

private:
    void sample();
    Device* dev_ = nullptr;
    std::function<uint32_t()> where_;
    std::function<uint64_t(uint32_t)> calls_;
    std::map<uint32_t, uint64_t> by_block_;  // samples by block address
    uint64_t total_ = 0;
};

}  // namespace sim
