// Unicorn is loaded when the first mips backend starts (unicorn_library.cpp), not with the
// program: its API functions, as the backend calls them, load it on first use.
#pragma once

namespace sim::mips {

// The loaded library, for looking up what the fast path takes over; loads it first if need be.
// Throws std::runtime_error when it cannot be loaded.
void* unicorn_library();

}  // namespace sim::mips
