// The symbols of a 32-bit little-endian ELF file (the bootloader's plover.elf, an application's
// ELF): functions and objects with their addresses and sizes, to name an address.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct ElfSymbol {
    std::string name;  // demangled (inithardware(), not _Z12inithardwarev)
    uint32_t addr = 0;  // as linked (KSEG0 or KSEG1)
    uint32_t size = 0;
    bool function = false;
};

class ElfSymbols {
public:
    // Adds the function and object symbols of the file; false with the reason when it cannot be read.
    bool load(const std::string& path, std::string* error);
    // The function whose code holds `addr` (KSEG0 and KSEG1 alike); nullptr: none.
    const ElfSymbol* function_at(uint32_t addr) const;
    const ElfSymbol* find(const std::string& name) const;
    const std::vector<ElfSymbol>& symbols() const { return symbols_; }

private:
    std::vector<ElfSymbol> symbols_;    // every symbol loaded
    std::vector<size_t> functions_;     // indexes of the functions, by physical address
};

}  // namespace sim
