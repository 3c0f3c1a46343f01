// What the mips backend's files share of the emulator: the error check and the stub page, a
// page of the backend's own instructions that it runs to set what Unicorn's API cannot reach.
#pragma once
#include <unicorn/unicorn.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace sim::mips {

inline void check(uc_err e, const char* what) {
    if (e != UC_ERR_OK) throw std::runtime_error(std::string("mips backend: ") + what + ": " + uc_strerror(e));
}

constexpr uint32_t kPage = 0x1000;  // the emulator's page: what it maps and translates by

// The stub page lies outside everything the chip has. It can only be executed (a data access
// to it is a bus error like any other unmapped address).
constexpr uint32_t kStubBase = 0x1E000000;
constexpr uint32_t kStubVirt = 0xBE000000;
constexpr uint32_t kStub[] = {
    0x40887000,  // 0x00 mtc0 $t0, $14      EPC
    0x40896800,  // 0x04 mtc0 $t1, $13      Cause
    0x408A7801,  // 0x08 mtc0 $t2, $15, 1   EBase
    0x00000000,  // 0x0C nop
    0x4088C000,  // 0x10 mtc0 $t0, $24      DEPC
    0x00000000,  // 0x14 nop
    0x00000000,  // 0x18 nop
    0x00000000,  // 0x1C nop
    0x8D280001,  // 0x20 lw $t0, 1($t1)     an unaligned load, to find where BadVAddr is kept
    0x00000000,  // 0x24 nop
    0x01400008,  // 0x28 jr $t2             the same in a delay slot, to find the branch state
    0x8D280001,  // 0x2C lw $t0, 1($t1)
    0xAD280000,  // 0x30 sw $t0, 0($t1)     a store to RAM, to check the RAM watch
};
constexpr uint32_t kStubSetEpcCauseEbase = 0x00, kStubSetDepc = 0x10, kStubUnaligned = 0x20, kStubDelaySlot = 0x28;
constexpr uint32_t kStubStore = 0x30;

}  // namespace sim::mips
