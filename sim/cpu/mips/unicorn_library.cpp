// Unicorn, loaded as the first mips backend starts instead of with every program: loading and
// relocating the library (some 37,000 symbol lookups) costs about 7 ms, which a run on the
// native backend, or a command that runs no device, does not need. The API functions that the
// backend calls are defined here, each forwarding to the library's own.
#include "unicorn_library.h"

#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <cstdarg>
#include <stdexcept>
#include <string>

#ifndef PLOVER_UNICORN_LIBRARY
#define PLOVER_UNICORN_LIBRARY "libunicorn.so.2"
#endif

namespace sim::mips {
namespace {

// The API functions the backend calls, by name.
#define PLOVER_UNICORN_API(X)                                                                         \
    X(uc_version) X(uc_open) X(uc_close) X(uc_ctl) X(uc_strerror) X(uc_reg_write) X(uc_reg_read)      \
    X(uc_reg_read_batch) X(uc_mem_write) X(uc_emu_start) X(uc_emu_stop) X(uc_hook_add) X(uc_hook_del) \
    X(uc_mem_map) X(uc_mem_map_ptr) X(uc_mmio_map) X(uc_context_alloc) X(uc_context_save)            \
    X(uc_context_restore) X(uc_context_size) X(uc_context_free)

struct Api {
    void* library = nullptr;
#define PLOVER_API_POINTER(name) decltype(&::name) name = nullptr;
    PLOVER_UNICORN_API(PLOVER_API_POINTER)
#undef PLOVER_API_POINTER
};

Api load() {
    Api a;
    // The library the build was configured with, else whichever the loader finds by its name.
    for (const char* file : {PLOVER_UNICORN_LIBRARY, "libunicorn.so.2"})
        if ((a.library = dlopen(file, RTLD_NOW | RTLD_LOCAL))) break;
    if (!a.library) {
        const char* why = dlerror();
        throw std::runtime_error(std::string("mips backend: cannot load Unicorn (") + PLOVER_UNICORN_LIBRARY +
                                 "): " + (why ? why : "not found"));
    }
#define PLOVER_API_FIND(name)                                                                                   \
    a.name = reinterpret_cast<decltype(&::name)>(dlsym(a.library, #name));                                      \
    if (!a.name) throw std::runtime_error("mips backend: the Unicorn library " PLOVER_UNICORN_LIBRARY " has no " #name);
    PLOVER_UNICORN_API(PLOVER_API_FIND)
#undef PLOVER_API_FIND
    return a;
}

// Loaded once, on first use; a failed load is tried again at the next.
const Api& api() {
    static const Api a = load();
    return a;
}

}  // namespace

void* unicorn_library() { return api().library; }

}  // namespace sim::mips

using sim::mips::api;

extern "C" {

unsigned int uc_version(unsigned int* major, unsigned int* minor) { return api().uc_version(major, minor); }
uc_err uc_open(uc_arch arch, uc_mode mode, uc_engine** uc) { return api().uc_open(arch, mode, uc); }
uc_err uc_close(uc_engine* uc) { return api().uc_close(uc); }
const char* uc_strerror(uc_err code) {
    try {
        return api().uc_strerror(code);
    } catch (const std::exception&) {
        return "Unicorn cannot be loaded";
    }
}
uc_err uc_reg_write(uc_engine* uc, int regid, const void* value) { return api().uc_reg_write(uc, regid, value); }
uc_err uc_reg_read(uc_engine* uc, int regid, void* value) { return api().uc_reg_read(uc, regid, value); }
uc_err uc_reg_read_batch(uc_engine* uc, int* regs, void** vals, int count) {
    return api().uc_reg_read_batch(uc, regs, vals, count);
}
uc_err uc_mem_write(uc_engine* uc, uint64_t address, const void* bytes, size_t size) {
    return api().uc_mem_write(uc, address, bytes, size);
}
uc_err uc_emu_start(uc_engine* uc, uint64_t begin, uint64_t until, uint64_t timeout, size_t count) {
    return api().uc_emu_start(uc, begin, until, timeout, count);
}
uc_err uc_emu_stop(uc_engine* uc) { return api().uc_emu_stop(uc); }
// The hooks the backend adds take no extra argument (only instruction hooks do).
uc_err uc_hook_add(uc_engine* uc, uc_hook* hh, int type, void* callback, void* user_data, uint64_t begin, uint64_t end,
                   ...) {
    if (type & (UC_HOOK_INSN | UC_HOOK_TCG_OPCODE)) return UC_ERR_ARG;
    return api().uc_hook_add(uc, hh, type, callback, user_data, begin, end);
}
uc_err uc_hook_del(uc_engine* uc, uc_hook hh) { return api().uc_hook_del(uc, hh); }
uc_err uc_mem_map(uc_engine* uc, uint64_t address, size_t size, uint32_t perms) {
    return api().uc_mem_map(uc, address, size, perms);
}
uc_err uc_mem_map_ptr(uc_engine* uc, uint64_t address, size_t size, uint32_t perms, void* ptr) {
    return api().uc_mem_map_ptr(uc, address, size, perms, ptr);
}
uc_err uc_mmio_map(uc_engine* uc, uint64_t address, size_t size, uc_cb_mmio_read_t read_cb, void* user_data_read,
                   uc_cb_mmio_write_t write_cb, void* user_data_write) {
    return api().uc_mmio_map(uc, address, size, read_cb, user_data_read, write_cb, user_data_write);
}
uc_err uc_context_alloc(uc_engine* uc, uc_context** context) { return api().uc_context_alloc(uc, context); }
uc_err uc_context_save(uc_engine* uc, uc_context* context) { return api().uc_context_save(uc, context); }
uc_err uc_context_restore(uc_engine* uc, uc_context* context) { return api().uc_context_restore(uc, context); }
size_t uc_context_size(uc_engine* uc) { return api().uc_context_size(uc); }
uc_err uc_context_free(uc_context* context) { return api().uc_context_free(context); }

// The controls the backend uses, with their arguments passed on as the library reads them:
// the CPU model (an int), dropping the code translated from a range (two addresses) and
// dropping all translated code (none).
uc_err uc_ctl(uc_engine* uc, uc_control_type control, ...) {
    va_list args;
    va_start(args, control);
    uc_err e = UC_ERR_ARG;
    if (control == UC_CTL_WRITE(UC_CTL_CPU_MODEL, 1)) {
        int model = va_arg(args, int);
        e = api().uc_ctl(uc, control, model);
    } else if (control == UC_CTL_WRITE(UC_CTL_TB_REMOVE_CACHE, 2)) {
        uint64_t begin = va_arg(args, uint64_t), end = va_arg(args, uint64_t);
        e = api().uc_ctl(uc, control, begin, end);
    } else if (control == UC_CTL_WRITE(UC_CTL_TB_FLUSH, 0)) {
        e = api().uc_ctl(uc, control);
    }
    va_end(args);
    return e;
}

}  // extern "C"
