// Run-time hooks and the handlers behind the exception and interrupt vectors (startup.S).
// Every exception and every interrupt resets the device; nothing is reported first.
#include "board.h"

extern "C" {

// Called right after the stack is set up; nothing to do in this system.
void _on_reset() {}

// Called before exceptions move off boot flash; nothing to do in this system.
void _on_bootstrap() {}

// Exceptions while Status.BEV is 1 (during start-up).
[[noreturn]] void _bootstrap_exception_handler(uint32_t cause, uint32_t status) {
    (void)cause;
    (void)status;
    __pic32_software_reset();
}

// Every exception after start-up, arithmetic traps included.
[[noreturn]] void _general_exception_handler(uint32_t cause, uint32_t status) {
    (void)cause;
    (void)status;
    __pic32_software_reset();
}

// Target of all 44 interrupt vectors (no interrupt is ever enabled).
[[noreturn]] void _DefaultInterrupt() { __pic32_software_reset(); }

}  // extern "C"
