#include "decoder.h"

namespace sim::mips {
namespace {

// Major opcodes (bits 31..26) and the SPECIAL, REGIMM and SPECIAL3 function fields this
// decoder tells apart.
enum : uint32_t {
    OP_SPECIAL = 0x00, OP_REGIMM = 0x01, OP_J = 0x02, OP_JAL = 0x03, OP_BEQ = 0x04, OP_BNE = 0x05,
    OP_BLEZ = 0x06, OP_BGTZ = 0x07, OP_ADDI = 0x08, OP_ADDIU = 0x09, OP_SLTI = 0x0A, OP_SLTIU = 0x0B,
    OP_ANDI = 0x0C, OP_ORI = 0x0D, OP_XORI = 0x0E, OP_LUI = 0x0F, OP_COP1 = 0x11, OP_COP2 = 0x12,
    OP_BEQL = 0x14, OP_BGTZL = 0x17, OP_SPECIAL3 = 0x1F,
    OP_LB = 0x20, OP_LH = 0x21, OP_LW = 0x23, OP_LBU = 0x24, OP_LHU = 0x25, OP_LWU = 0x27,
    OP_SB = 0x28, OP_SH = 0x29, OP_SW = 0x2B, OP_SDL = 0x2C, OP_SDR = 0x2D, OP_SWR = 0x2E,
    OP_LL = 0x30, OP_SC = 0x38,
};
enum : uint32_t {
    FN_SLL = 0x00, FN_SRL = 0x02, FN_SRA = 0x03, FN_SLLV = 0x04, FN_SRLV = 0x06, FN_SRAV = 0x07,
    FN_JR = 0x08, FN_JALR = 0x09, FN_MOVZ = 0x0A, FN_MOVN = 0x0B, FN_ADD = 0x20, FN_ADDU = 0x21,
    FN_SUB = 0x22, FN_SUBU = 0x23, FN_AND = 0x24, FN_OR = 0x25, FN_XOR = 0x26, FN_NOR = 0x27,
    FN_SLT = 0x2A, FN_SLTU = 0x2B, FN_TGE = 0x30, FN_TGEU = 0x31, FN_TLT = 0x32, FN_TLTU = 0x33,
    FN_TEQ = 0x34, FN_TNE = 0x36,
};
enum : uint32_t {
    RT_BLTZ = 0x00, RT_BGEZ = 0x01, RT_BGEZL = 0x03, RT_TGEI = 0x08, RT_TGEIU = 0x09, RT_TLTI = 0x0A,
    RT_TLTIU = 0x0B, RT_TEQI = 0x0C, RT_TNEI = 0x0E, RT_BLTZAL = 0x10, RT_BGEZALL = 0x13,
};
enum : uint32_t { S3_EXT = 0x00, S3_INS = 0x04, S3_BSHFL = 0x20 };
enum : uint32_t { BSHFL_WSBH = 0x02, BSHFL_SEB = 0x10, BSHFL_SEH = 0x18 };
constexpr uint32_t kCopBranch = 0x08;  // the rs field of bc1x/bc2x

uint32_t bit(uint32_t r) { return r ? 1u << r : 0u; }

bool has_delay_slot(uint32_t op, uint32_t rs, uint32_t rt, uint32_t funct) {
    switch (op) {
        case OP_SPECIAL: return funct == FN_JR || funct == FN_JALR;
        case OP_REGIMM: return rt <= RT_BGEZL || (rt >= RT_BLTZAL && rt <= RT_BGEZALL);
        case OP_COP1: case OP_COP2: return rs == kCopBranch;
    }
    return (op >= OP_J && op <= OP_BGTZ) || (op >= OP_BEQL && op <= OP_BGTZL);
}

bool addresses_memory(uint32_t op) {
    return (op >= OP_LB && op <= OP_SWR && op != OP_LWU && op != OP_SDL && op != OP_SDR) || op == OP_LL || op == OP_SC;
}

// The trap or overflow check of SPECIAL and REGIMM instructions.
Insn::Check check_of(uint32_t op, uint32_t rt, uint32_t funct, bool& immediate) {
    immediate = false;
    if (op == OP_SPECIAL) {
        switch (funct) {
            case FN_ADD: return Insn::Add;
            case FN_SUB: return Insn::Sub;
            case FN_TGE: return Insn::Ge;
            case FN_TGEU: return Insn::Geu;
            case FN_TLT: return Insn::Lt;
            case FN_TLTU: return Insn::Ltu;
            case FN_TEQ: return Insn::Eq;
            case FN_TNE: return Insn::Ne;
        }
        return Insn::None;
    }
    if (op == OP_ADDI) {
        immediate = true;
        return Insn::Add;
    }
    if (op != OP_REGIMM) return Insn::None;
    immediate = true;
    switch (rt) {
        case RT_TGEI: return Insn::Ge;
        case RT_TGEIU: return Insn::Geu;
        case RT_TLTI: return Insn::Lt;
        case RT_TLTIU: return Insn::Ltu;
        case RT_TEQI: return Insn::Eq;
        case RT_TNEI: return Insn::Ne;
    }
    immediate = false;
    return Insn::None;
}

// The pure-poll kind, with the registers read and written (see Insn::Kind).
void classify(Insn& in, uint32_t w, uint32_t pc) {
    uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31, sa = (w >> 6) & 31;
    uint32_t funct = w & 63;
    auto alu = [&](uint32_t reads, unsigned write) {
        in.kind = Insn::Alu;
        in.reads = reads;
        in.write = write;
    };
    switch (op) {
        case OP_SPECIAL:
            switch (funct) {
                case FN_SLL: case FN_SRA: if (rs == 0) alu(bit(rt), rd); return;  // sll (nop), sra
                case FN_SRL: if (rs <= 1) alu(bit(rt), rd); return;               // srl, rotr
                case FN_SLLV: case FN_SRLV: case FN_SRAV: alu(bit(rs) | bit(rt), rd); return;  // srlv: rotrv too
                case FN_MOVZ: case FN_MOVN: alu(bit(rs) | bit(rt) | bit(rd), rd); return;     // they keep rd
                case FN_ADDU: case FN_SUBU: case FN_AND: case FN_OR: case FN_XOR: case FN_NOR: case FN_SLT:
                case FN_SLTU: alu(bit(rs) | bit(rt), rd); return;
            }
            return;
        case OP_ADDIU: case OP_SLTI: case OP_SLTIU: case OP_ANDI: case OP_ORI: case OP_XORI: alu(bit(rs), rt); return;
        case OP_LUI: alu(0, rt); return;
        case OP_SPECIAL3:
            if (funct == S3_EXT) alu(bit(rs), rt);
            else if (funct == S3_INS) alu(bit(rs) | bit(rt), rt);
            else if (funct == S3_BSHFL && (sa == BSHFL_WSBH || sa == BSHFL_SEB || sa == BSHFL_SEH)) alu(bit(rt), rd);
            return;
        case OP_LB: case OP_LH: case OP_LW: case OP_LBU: case OP_LHU:
            in.kind = Insn::Load;
            in.reads = bit(rs);
            in.write = rt;
            return;
        case OP_SB: case OP_SH: case OP_SW:
            in.kind = Insn::Store;
            in.reads = bit(rs) | bit(rt);
            return;
        case OP_BEQ: case OP_BNE: case OP_BLEZ: case OP_BGTZ: case OP_REGIMM:
            if ((op == OP_BLEZ || op == OP_BGTZ) && rt != 0) return;
            if (op == OP_REGIMM && rt != RT_BLTZ && rt != RT_BGEZ) return;
            in.kind = Insn::Branch;
            in.reads = op == OP_BEQ || op == OP_BNE ? bit(rs) | bit(rt) : bit(rs);
            in.always = op == OP_BEQ && rs == rt;  // b
            in.target = pc + 4 + uint32_t(int32_t(int16_t(w & 0xFFFF)) * 4);
            return;
        case OP_J:
            in.kind = Insn::Branch;
            in.target = ((pc + 4) & 0xF0000000u) | ((w & 0x03FFFFFFu) << 2);
            in.always = true;
            return;
    }
}

}  // namespace

Insn decode(uint32_t w, uint32_t pc) {
    uint32_t op = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, funct = w & 63;
    Insn in;
    classify(in, w, pc);
    in.delayed = has_delay_slot(op, rs, rt, funct);
    in.memory = addresses_memory(op);
    in.base = rs;
    in.rs = rs;
    in.rt = rt;
    in.offset = int16_t(w & 0xFFFF);
    in.check = check_of(op, rt, funct, in.immediate);
    return in;
}

bool raises(const Insn& in, const uint32_t r[32]) {
    uint32_t a = r[in.rs], b = in.immediate ? uint32_t(in.offset) : r[in.rt];
    int64_t s = int32_t(a), t = int32_t(b);
    switch (in.check) {
        case Insn::None: return false;
        case Insn::Ge: return s >= t;
        case Insn::Geu: return a >= b;
        case Insn::Lt: return s < t;
        case Insn::Ltu: return a < b;
        case Insn::Eq: return a == b;
        case Insn::Ne: return a != b;
        case Insn::Add: return s + t > INT32_MAX || s + t < INT32_MIN;
        case Insn::Sub: return s - t > INT32_MAX || s - t < INT32_MIN;
    }
    return false;
}

}  // namespace sim::mips
