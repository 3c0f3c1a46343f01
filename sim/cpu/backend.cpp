#include "backend.h"

#include <cstdio>

namespace sim {

std::string exception_name(uint32_t exccode) {
    switch (exccode) {
        case 0: return "interrupt (Int)";
        case 1: return "TLB modification (Mod)";
        case 2: return "TLB miss on load or fetch (TLBL)";
        case 3: return "TLB miss on store (TLBS)";
        case 4: return "address error on load or fetch (AdEL)";
        case 5: return "address error on store (AdES)";
        case 6: return "bus error on fetch (IBE)";
        case 7: return "bus error on load or store (DBE)";
        case 8: return "system call (Sys)";
        case 9: return "breakpoint (Bp)";
        case 10: return "reserved instruction (RI)";
        case 11: return "coprocessor unusable (CpU)";
        case 12: return "arithmetic overflow (Ov)";
        case 13: return "trap (Tr)";
        case 15: return "floating-point exception (FPE)";
        case 23: return "watch (WATCH)";
        case 24: return "machine check (MCheck)";
        case 30: return "cache error (CacheErr)";
        default: {
            char buf[32];
            std::snprintf(buf, sizeof buf, "exception code %u", exccode);
            return buf;
        }
    }
}

}  // namespace sim
