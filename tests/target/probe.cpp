// A small image for the mips backend's tests: the real start-up code and vectors with a main
// that records what it finds and then does what the test asks for.
//
// The test writes a command into the mailbox before the CPU starts; the mailbox lies above
// everything the image uses, so start-up leaves it alone and it survives a software reset.
#include "board/board.h"

namespace {

struct Mailbox {
    uint32_t command;     // what main does, see the enum below
    uint32_t boots;       // times main was entered
    uint32_t exceptions;  // times the general exception handler ran
    uint32_t cause, status, epc, badvaddr;  // CP0 as the handler found it
    uint32_t init_ok;     // 1 when initialised and zero-initialised data were right at main
    uint32_t sp, gp;      // stack and small-data pointers at main
    uint32_t st_main, ebase, intctl, cause_main;  // CP0 at main
    uint32_t argc, argv;
    uint32_t result;      // result of the compute loop
    uint32_t app_ran;     // written by the test application
};

inline Mailbox& mailbox() { return *reinterpret_cast<Mailbox*>(0xA000C000); }

enum Command : uint32_t {
    Idle = 0,             // clear the watchdog forever
    UnalignedLoad = 1,
    JumpToErased = 2,
    Return = 3,           // return from main
    Compute = 4,          // a long compute loop, then idle
    SoftwareReset = 5,
    DelaySlotFault = 6,   // unaligned load in a branch delay slot
    CallApplication = 7,  // call the application entry
    DivideByZero = 8,
    UnmappedLoad = 9,
};

}  // namespace

// Initialised and zero-initialised data of both sizes, checked at main (external, so that
// the compiler keeps them as they are written).
uint32_t small_init = 0x12345678;
uint32_t big_init[8] = {1, 2, 3, 4, 5, 6, 7, 0xCAFEF00D};
uint32_t small_zero;
uint32_t big_zero[64];

namespace {

uint32_t cp0_status() { uint32_t v; __asm__ volatile("mfc0 %0, $12" : "=r"(v)); return v; }
uint32_t cp0_intctl() { uint32_t v; __asm__ volatile("mfc0 %0, $12, 1" : "=r"(v)); return v; }
uint32_t cp0_cause() { uint32_t v; __asm__ volatile("mfc0 %0, $13" : "=r"(v)); return v; }
uint32_t cp0_epc() { uint32_t v; __asm__ volatile("mfc0 %0, $14" : "=r"(v)); return v; }
uint32_t cp0_badvaddr() { uint32_t v; __asm__ volatile("mfc0 %0, $8" : "=r"(v)); return v; }
uint32_t cp0_ebase() { uint32_t v; __asm__ volatile("mfc0 %0, $15, 1" : "=r"(v)); return v; }

bool data_ok() {
    if (small_init != 0x12345678 || small_zero != 0) return false;
    for (uint32_t i = 0; i < 7; i++)
        if (big_init[i] != i + 1) return false;
    if (big_init[7] != 0xCAFEF00D) return false;
    for (uint32_t z : big_zero)
        if (z != 0) return false;
    return true;
}

// Leaves the data dirty, so that a start-up that skipped its work would be seen next boot.
void dirty_data() {
    small_init = 0;
    small_zero = 0xDEAD;
    big_init[7] = 0;
    big_zero[63] = 0xBEEF;
}

[[noreturn]] void idle() {
    for (;;) clearwdt();
}

}  // namespace

extern "C" {

// The probe's handler records what the exception left in CP0, then resets as the bootloader's
// handler does.
[[noreturn]] void _general_exception_handler(uint32_t cause, uint32_t status) {
    Mailbox& m = mailbox();
    m.exceptions++;
    m.cause = cause;
    m.status = status;
    m.epc = cp0_epc();
    m.badvaddr = cp0_badvaddr();
    __pic32_software_reset();
}

[[noreturn]] void _bootstrap_exception_handler(uint32_t, uint32_t) { __pic32_software_reset(); }
[[noreturn]] void _DefaultInterrupt() { __pic32_software_reset(); }
void _on_reset() {}
void _on_bootstrap() {}

// An unaligned load in the delay slot of a taken branch.
uint32_t probe_delay_slot_load(const uint8_t* p);
__asm__(
    ".text\n"
    ".set push\n"
    ".set noreorder\n"
    ".globl probe_delay_slot_load\n"
    "probe_delay_slot_load:\n"
    "  jr $ra\n"
    "  lw $v0, 1($a0)\n"
    ".set pop\n");

int main(int argc, char** argv) {
    Mailbox& m = mailbox();
    m.boots++;
    m.init_ok = data_ok() ? 1 : 0;
    dirty_data();
    uint32_t sp, gp;
    __asm__ volatile("move %0, $sp" : "=r"(sp));
    __asm__ volatile("move %0, $gp" : "=r"(gp));
    m.sp = sp;
    m.gp = gp;
    m.st_main = cp0_status();
    m.ebase = cp0_ebase();
    m.intctl = cp0_intctl();
    m.cause_main = cp0_cause();
    m.argc = uint32_t(argc);
    m.argv = reinterpret_cast<uint32_t>(argv);

    static uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    switch (m.command) {
        case UnalignedLoad:
            m.result = *reinterpret_cast<volatile uint32_t*>(bytes + 1);
            break;
        case JumpToErased:
            board::call_address(0x9D00A000);
            break;
        case Return:
            return 0;
        case Compute: {
            uint32_t x = 1;
            for (uint32_t i = 0; i < 50000000; i++) {
                x = x * 1664525u + 1013904223u;
                if ((i & 0xFFFFF) == 0) clearwdt();
            }
            m.result = x;
            break;
        }
        case SoftwareReset:
            __pic32_software_reset();
        case DelaySlotFault:
            m.result = probe_delay_slot_load(bytes);
            break;
        case CallApplication:
            board::call_address(0x9D009000);
            m.result = 0xA99;  // the application returned
            break;
        case DivideByZero: {
            volatile uint32_t zero = 0;
            m.result = 100 / zero;
            break;
        }
        case UnmappedLoad:
            m.result = *reinterpret_cast<volatile uint32_t*>(0xA0020000);
            break;
        default:
            break;
    }
    idle();
}

}  // extern "C"
