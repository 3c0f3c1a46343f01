# PLOVER_UNICORN_FASTPATH: the mips backend's fast path into Unicorn's internals
# (sim/cpu/mips/fastpath.cpp). It is for one Unicorn release only, and every internal it takes
# over must resolve: both are checked here by building and running a small program against the
# installed library. Left unset, the option is ON where the check passes and OFF elsewhere; set
# ON, a failing check stops the configuration; OFF builds the backend on Unicorn's API alone.
function(plover_check_unicorn_fastpath result)
  set(src ${CMAKE_BINARY_DIR}/unicorn_fastpath_check.cpp)
  file(WRITE ${src} "
#include <dlfcn.h>
#include <unicorn/unicorn.h>
#include <cstdio>
#include \"cpu/mips/fastpath_symbols.h\"
int main() {
    int missing = 0;
    if (uc_version(nullptr, nullptr) != PLOVER_UNICORN_FASTPATH_VERSION) {
        std::printf(\"Unicorn release %x, the fast path is for %x\\\\n\", uc_version(nullptr, nullptr),
                    PLOVER_UNICORN_FASTPATH_VERSION);
        missing++;
    }
#define PLOVER_FIND(name) if (!dlsym(RTLD_DEFAULT, #name)) { std::printf(\"missing %s\\\\n\", #name); missing++; }
    PLOVER_UNICORN_FASTPATH_SYMBOLS(PLOVER_FIND)
    return missing;
}
")
  try_run(run_rc compile_ok ${CMAKE_BINARY_DIR}/unicorn_fastpath_check ${src}
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${PROJECT_SOURCE_DIR}/sim;${UNICORN_INCLUDE_DIRS}"
    LINK_LIBRARIES PkgConfig::UNICORN ${CMAKE_DL_LIBS}
    COMPILE_OUTPUT_VARIABLE compile_out
    RUN_OUTPUT_VARIABLE run_out)
  if(compile_ok AND run_rc EQUAL 0)
    set(${result} ON PARENT_SCOPE)
  else()
    string(STRIP "${run_out}" run_out)
    set(${result} OFF PARENT_SCOPE)
    set(PLOVER_UNICORN_FASTPATH_WHY "${run_out}" PARENT_SCOPE)
  endif()
endfunction()

plover_check_unicorn_fastpath(plover_fastpath_fits)
if(NOT DEFINED PLOVER_UNICORN_FASTPATH)
  option(PLOVER_UNICORN_FASTPATH "mips backend: take over Unicorn internals for speed (one Unicorn release only)"
         ${plover_fastpath_fits})
  if(NOT plover_fastpath_fits)
    message(STATUS "Unicorn fast path: off, the installed Unicorn does not fit it (${PLOVER_UNICORN_FASTPATH_WHY})")
  endif()
elseif(PLOVER_UNICORN_FASTPATH AND NOT plover_fastpath_fits)
  message(FATAL_ERROR "PLOVER_UNICORN_FASTPATH is ON, but the installed Unicorn does not fit it "
                      "(${PLOVER_UNICORN_FASTPATH_WHY}); configure with -DPLOVER_UNICORN_FASTPATH=OFF")
endif()
message(STATUS "Unicorn fast path: ${PLOVER_UNICORN_FASTPATH}")
