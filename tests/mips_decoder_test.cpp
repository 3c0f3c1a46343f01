// The mips backend's one instruction decoder: what exception entry (delay slots, the faulting
// load or store, traps and overflows) and the pure-poll analysis read from it.
#include <gtest/gtest.h>

#include "cpu/mips/decoder.h"

namespace sim::mips {
namespace {

TEST(MipsDecoder, DelaySlotsMemoryAccessesAndPollKinds) {
    struct Case {
        const char* what;
        uint32_t word;
        bool delayed, memory;
        Insn::Kind kind;
    };
    const Case cases[] = {
        {"jr ra", 0x03E00008, true, false, Insn::Other},
        {"jalr t9", 0x0320F809, true, false, Insn::Other},
        {"jal", 0x0C000000, true, false, Insn::Other},
        {"j", 0x08000000, true, false, Insn::Branch},
        {"beq t0, t1", 0x11090003, true, false, Insn::Branch},
        {"beql t0, t1", 0x51090003, true, false, Insn::Other},
        {"bgezal t0", 0x05110003, true, false, Insn::Other},
        {"bltz t0", 0x05000003, true, false, Insn::Branch},
        {"blez t0 with rt set (not an instruction)", 0x19010003, true, false, Insn::Other},
        {"bc1f", 0x45000003, true, false, Insn::Other},
        {"teqi t0, 5 (REGIMM, no slot)", 0x050C0005, false, false, Insn::Other},
        {"lw t0, 4(t1)", 0x8D280004, false, true, Insn::Load},
        {"lwl t0, 4(t1)", 0x89280004, false, true, Insn::Other},
        {"ll t0, 4(t1)", 0xC1280004, false, true, Insn::Other},
        {"sc t0, 4(t1)", 0xE1280004, false, true, Insn::Other},
        {"sw t0, -4(t1)", 0xAD28FFFC, false, true, Insn::Store},
        {"swr t0, 4(t1)", 0xB9280004, false, true, Insn::Other},
        {"cache (0x2F, no data access)", 0xBD280004, false, false, Insn::Other},
        {"addu t0, t1, t2", 0x012A4021, false, false, Insn::Alu},
        {"add t0, t1, t2 (traps)", 0x012A4020, false, false, Insn::Other},
        {"mflo t0", 0x00004012, false, false, Insn::Other},
        {"ext t0, t1, 3, 4", 0x7D2818C0, false, false, Insn::Alu},
        {"nop", 0x00000000, false, false, Insn::Alu},
    };
    for (const Case& c : cases) {
        Insn in = decode(c.word, 0x9D001000);
        EXPECT_EQ(in.delayed, c.delayed) << c.what;
        EXPECT_EQ(in.memory, c.memory) << c.what;
        EXPECT_EQ(in.kind, c.kind) << c.what;
    }
    Insn sw = decode(0xAD28FFFC, 0);
    EXPECT_EQ(sw.base, 9u);
    EXPECT_EQ(sw.offset, -4);
    EXPECT_EQ(sw.reads, 1u << 9 | 1u << 8);
    Insn b = decode(0x1000FFFE, 0x9D001000);  // b .-4
    EXPECT_TRUE(b.always);
    EXPECT_EQ(b.target, 0x9D000FFCu);
    EXPECT_EQ(decode(0x08000400, 0x9D001000).target, 0x90001000u);  // j keeps the top 4 bits
}

TEST(MipsDecoder, TrapsAndOverflowsRaiseOnlyWhenTheirConditionHolds) {
    uint32_t r[32] = {};
    r[8] = 0x7FFFFFFF;  // t0
    r[9] = 1;           // t1
    r[10] = 0xFFFFFFFF; // t2
    struct Case {
        const char* what;
        uint32_t word;
        bool raises;
    };
    const Case cases[] = {
        {"add t3, t0, t1: overflows", 0x01095820, true},
        {"add t3, t0, t2: does not", 0x010A5820, false},
        {"sub t3, t2, t0: 0xFFFFFFFF - 0x7FFFFFFF fits", 0x01485822, false},
        {"addi t3, t0, 1: overflows", 0x210B0001, true},
        {"addi t3, t0, -1: does not", 0x210BFFFF, false},
        {"addu t3, t0, t1: never", 0x01095821, false},
        {"teq t1, t1", 0x01290034, true},
        {"tne t1, t1", 0x01290036, false},
        {"tlt t2, t1: -1 < 1", 0x01490032, true},
        {"tltu t2, t1: 0xFFFFFFFF < 1 unsigned", 0x01490033, false},
        {"tgeiu t2, -1: 0xFFFFFFFF >= 0xFFFFFFFF", 0x0549FFFF, true},
        {"tlti t1, -1", 0x052AFFFF, false},
        {"teqi t1, 1", 0x052C0001, true},
    };
    for (const Case& c : cases) EXPECT_EQ(raises(decode(c.word, 0), r), c.raises) << c.what;
}

}  // namespace
}  // namespace sim::mips
