# PLOVER_UNICORN_FASTPATH: the mips backend's fast path into Unicorn's internals
# (sim/cpu/mips/fastpath.cpp). It is for one Unicorn release only (fastpath.h), takes over the
# functions of PLOVER_UNICORN_TAKEN_OVER and calls those of PLOVER_UNICORN_CALLED. With it,
# Unicorn is linked into every program from its static archive by ld.lld, whose --wrap reaches
# every call to a function taken over, also those from the object that defines it (GNU ld's
# leaves those alone); a program then starts without loading and relocating the shared library.
# All of that is checked here by linking and running a small program so. Left unset, the option
# is ON where the check passes and OFF elsewhere; set ON, a failing check stops the
# configuration; OFF builds the backend on Unicorn's public API alone, with the shared library.
set(PLOVER_UNICORN_TAKEN_OVER tlb_set_page_mipsel page_collection_lock_mipsel memory_mapping
    helper_le_ldul_mmu_mipsel helper_le_stl_mmu_mipsel)
set(PLOVER_UNICORN_CALLED tlb_set_dirty_mipsel tlb_flush_mipsel tlb_flush_page_mipsel)

function(plover_check_unicorn_fastpath result)
  find_library(PLOVER_UNICORN_ARCHIVE NAMES libunicorn.a HINTS ${UNICORN_LIBRARY_DIRS})
  if(NOT PLOVER_UNICORN_ARCHIVE)
    set(${result} OFF PARENT_SCOPE)
    set(PLOVER_UNICORN_FASTPATH_WHY "no static Unicorn archive (libunicorn.a)" PARENT_SCOPE)
    return()
  endif()
  set(names "")
  set(declarations "")
  foreach(name IN LISTS PLOVER_UNICORN_TAKEN_OVER PLOVER_UNICORN_CALLED)
    string(APPEND names "    (void*)&${name},\n")
    string(APPEND declarations "void ${name}();\n")
  endforeach()
  set(src ${CMAKE_BINARY_DIR}/unicorn_fastpath_check.cpp)
  file(WRITE ${src} "
#include <unicorn/unicorn.h>
#include <cstdio>
#include \"cpu/mips/fastpath.h\"
extern \"C\" {
${declarations}}
int main() {
    void* volatile names[] = {
${names}    };
    (void)names;
    if (uc_version(nullptr, nullptr) != PLOVER_UNICORN_FASTPATH_VERSION) {
        std::printf(\"Unicorn release %x, the fast path is for %x\", uc_version(nullptr, nullptr),
                    PLOVER_UNICORN_FASTPATH_VERSION);
        return 1;
    }
    return 0;
}
")
  try_run(run_rc compile_ok ${CMAKE_BINARY_DIR}/unicorn_fastpath_check ${src}
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${PROJECT_SOURCE_DIR}/sim;${UNICORN_INCLUDE_DIRS}"
    LINK_OPTIONS -fuse-ld=lld
    LINK_LIBRARIES ${PLOVER_UNICORN_ARCHIVE} Threads::Threads m
    COMPILE_OUTPUT_VARIABLE compile_out
    RUN_OUTPUT_VARIABLE run_out)
  if(compile_ok AND run_rc EQUAL 0)
    set(${result} ON PARENT_SCOPE)
  else()
    string(STRIP "${run_out}" run_out)
    if(NOT compile_ok)
      set(run_out "linking against ${PLOVER_UNICORN_ARCHIVE} with ld.lld failed")
    endif()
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
