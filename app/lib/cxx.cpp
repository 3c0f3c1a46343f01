// What C++ code needs of its run time without a heap, exceptions or RTTI: the calls compilers
// emit for pure virtual functions, virtual destructors and static destructors. start.S runs the
// static constructors; static destructors never run (an application ends by a reset).
#include <stddef.h>

#include "plover/board.h"

extern "C" {

// A pure virtual function called (a bug): the device resets.
void __cxa_pure_virtual() { __pic32_software_reset(); }

// Destructors of static objects would be registered here; the application never exits.
int atexit(void (*)()) { return 0; }
void* __dso_handle = nullptr;

}

// A virtual destructor refers to operator delete even when nothing is ever allocated. There is
// no heap: deleting anything is a bug, and the device resets.
void operator delete(void*) noexcept { __pic32_software_reset(); }
void operator delete(void*, size_t) noexcept { __pic32_software_reset(); }
