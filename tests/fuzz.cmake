# Fuzz target of the FAT reader (tests/fuzz/fs_fuzz.cpp), built with clang's libFuzzer, ASan
# and UBSan whatever compiler the rest of the build uses, and a CTest test that runs it for
# 20 seconds from the seed corpus (remade by tests/fuzz/make_fat_corpus.sh).
find_program(PLOVER_FUZZ_CXX NAMES clang++-14 clang++)
set(fuzz_ok FALSE)
if(PLOVER_FUZZ_CXX)
  set(probe ${CMAKE_CURRENT_BINARY_DIR}/fuzz_probe.cpp)
  file(WRITE ${probe} "#include <cstddef>\n#include <cstdint>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
  execute_process(COMMAND ${PLOVER_FUZZ_CXX} -fsanitize=fuzzer,address,undefined ${probe} -o ${CMAKE_CURRENT_BINARY_DIR}/fuzz_probe
                  RESULT_VARIABLE probe_rc OUTPUT_QUIET ERROR_QUIET)
  if(probe_rc EQUAL 0)
    set(fuzz_ok TRUE)
  endif()
endif()

if(fuzz_ok)
  set(fs_fuzz_sources ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fs_fuzz.cpp
      ${PROJECT_SOURCE_DIR}/firmware/MDD_File_System/fat.cpp
      ${PROJECT_SOURCE_DIR}/firmware/MDD_File_System/fsio.cpp)
  set(fs_fuzz_bin ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/fs_fuzz)
  add_custom_command(OUTPUT ${fs_fuzz_bin}
    COMMAND ${PLOVER_FUZZ_CXX} -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined -I${PROJECT_SOURCE_DIR}/firmware ${fs_fuzz_sources} -o ${fs_fuzz_bin}
    DEPENDS ${fs_fuzz_sources} ${PROJECT_SOURCE_DIR}/firmware/MDD_File_System/fat.h
            ${PROJECT_SOURCE_DIR}/firmware/MDD_File_System/FSIO.h ${PROJECT_SOURCE_DIR}/firmware/MDD_File_System/sdspi.h
    COMMENT "Building the FAT fuzz target")
  add_custom_target(fs_fuzz ALL DEPENDS ${fs_fuzz_bin})
  set(fuzz_work ${CMAKE_CURRENT_BINARY_DIR}/fuzz-fat-corpus)
  file(MAKE_DIRECTORY ${fuzz_work})
  add_test(NAME fs_fuzz
           COMMAND ${fs_fuzz_bin} -max_total_time=20 -timeout=10 -rss_limit_mb=2048 -max_len=20000 ${fuzz_work}
                   ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/fat)
  set_tests_properties(fs_fuzz PROPERTIES TIMEOUT 120)
else()
  message(STATUS "No libFuzzer runtime: the FAT fuzz target is not built")
endif()
