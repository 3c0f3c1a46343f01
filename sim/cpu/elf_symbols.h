// The function symbols of ELF files (the bootloader's plover.elf, an application's ELF), to
// name a code address as "function+0x1c". 32-bit little-endian ELF (MIPS) only. Addresses are
// compared by their physical address, so a KSEG0 symbol names a KSEG1 address too.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class ElfSymbols {
public:
    // Adds the file's function symbols; false with the reason when it is no such ELF file.
    bool load(const std::string& path, std::string* error);
    // "function+0x1c" (or "function" at its start); empty when no function covers the address.
    std::string name(uint32_t addr) const;
    size_t size() const { return symbols_.size(); }

    struct Function {
        uint32_t phys, size;
        std::string name;
    };
    // The function that covers the address, and a function by its (demangled) name; nullptr:
    // none.
    const Function* function_at(uint32_t addr) const;
    const Function* find(const std::string& name) const;
    const std::vector<Function>& functions() const { return symbols_; }

private:
    std::vector<Function> symbols_;  // by address
};

}  // namespace sim
