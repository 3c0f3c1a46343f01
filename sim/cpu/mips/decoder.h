// The one MIPS32 instruction decoder of the mips backend. It says what the backend needs to
// know of an instruction and no more: whether it has a delay slot, which memory it addresses,
// which trap or overflow it may raise, and, for the idle fast-forward's pure-poll analysis,
// whether it is plain arithmetic, a load, a store or a branch with a fixed target.
#pragma once
#include <cstdint>

namespace sim::mips {

struct Insn {
    // What the pure-poll analysis accepts: arithmetic that neither traps nor touches HI/LO or
    // CP0 (Alu), the plain loads (lb lh lw lbu lhu) and stores (sb sh sw), and the branches
    // with a fixed target that neither link nor annul their delay slot (beq bne blez bgtz bltz
    // bgez j). Everything else is Other.
    enum Kind : uint8_t { Alu, Load, Store, Branch, Other };
    Kind kind = Other;
    uint32_t reads = 0;   // registers read, as bits ($zero never counts)
    unsigned write = 0;   // register written (0: none)
    uint32_t target = 0;  // of a Branch
    bool always = false;  // an unconditional Branch

    // Any branch or jump: the next instruction is its delay slot.
    bool delayed = false;
    // Any load or store (the unaligned and linked forms too): the address is base + offset.
    bool memory = false;
    unsigned base = 0;
    int32_t offset = 0;

    // Traps (teq tge ... and the immediate forms teqi tgei ...) and the signed arithmetic
    // that raises Overflow (add sub addi): what decides whether the exception is raised.
    enum Check : uint8_t { None, Ge, Geu, Lt, Ltu, Eq, Ne, Add, Sub } check = None;
    bool immediate = false;  // the second operand is `offset` (the immediate), not rt
    unsigned rs = 0, rt = 0;
};

Insn decode(uint32_t word, uint32_t pc);

// Whether the checked instruction raises its trap or Overflow with these register values.
bool raises(const Insn& in, const uint32_t regs[32]);

}  // namespace sim::mips
