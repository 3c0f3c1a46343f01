/* Everything the kit gives an application: the board (buttons, pins, registers, tick, delays,
 * watchdog), the panel, the text console, and the C run-time functions below. */
#pragma once
#include <stddef.h>

#include "plover/board.h"
#include "plover/console.h"
#include "plover/panel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The kit's run time (libplover_app.a): what compilers emit calls to for struct copies, array
 * initialisers and 64-bit division. There is no heap, no printf and no floating point. */
void* memset(void* s, int c, size_t n);
void* memcpy(void* __restrict d, const void* __restrict s, size_t n);
void* memmove(void* d, const void* s, size_t n);
int memcmp(const void* a, const void* b, size_t n);
size_t strlen(const char* s);

#ifdef __cplusplus
}
#endif
