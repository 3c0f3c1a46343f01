# Fuzz target of the HEX reader with the load check and the programming run
# (tests/fuzz/hex_fuzz.cpp), built with clang's libFuzzer, ASan and UBSan whatever compiler the
# rest of the build uses: the firmware's HEX, flash and supervisor sources with the chip's models
# of the virtual device. The CTest test replays the seed corpus (remade by
# tests/fuzz/make_hex_corpus.sh) and fuzzes for 20 seconds; tests/fuzz/long.sh fuzzes each
# target for an hour.
find_program(PLOVER_FUZZ_CXX NAMES clang++-14 clang++)
set(hex_fuzz_ok FALSE)
if(PLOVER_FUZZ_CXX)
  set(probe ${CMAKE_CURRENT_BINARY_DIR}/hex_fuzz_probe.cpp)
  file(WRITE ${probe} "#include <cstddef>\n#include <cstdint>\n#include <span>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
  execute_process(COMMAND ${PLOVER_FUZZ_CXX} -std=c++20 -fsanitize=fuzzer,address,undefined ${probe}
                          -o ${CMAKE_CURRENT_BINARY_DIR}/hex_fuzz_probe
                  RESULT_VARIABLE probe_rc OUTPUT_QUIET ERROR_QUIET)
  if(probe_rc EQUAL 0)
    set(hex_fuzz_ok TRUE)
  endif()
endif()

if(hex_fuzz_ok)
  set(fw ${PROJECT_SOURCE_DIR}/firmware)
  set(sim ${PROJECT_SOURCE_DIR}/sim)
  file(GLOB hex_fuzz_models CONFIGURE_DEPENDS ${sim}/core/*.cpp ${sim}/pic32/*.cpp ${sim}/accel/*.cpp)
  file(GLOB hex_fuzz_headers CONFIGURE_DEPENDS ${sim}/*.h ${sim}/core/*.h ${sim}/pic32/*.h ${sim}/cpu/*.h ${sim}/accel/*.h
       ${fw}/*/*.h)
  set(hex_fuzz_sources ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/hex_fuzz.cpp
      ${fw}/hex/hex.cpp ${fw}/flash/flash.cpp ${fw}/supervisor/program.cpp ${fw}/supervisor/appregion.cpp
      ${fw}/board/config.cpp ${sim}/device.cpp ${sim}/cpu/native.cpp ${hex_fuzz_models}
      ${PROJECT_SOURCE_DIR}/tools/loadmodel.cpp)
  set(hex_fuzz_bin ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/hex_fuzz)
  add_custom_command(OUTPUT ${hex_fuzz_bin}
    COMMAND ${PLOVER_FUZZ_CXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined
            -fsanitize-coverage-ignorelist=${CMAKE_CURRENT_SOURCE_DIR}/fuzz/hex_fuzz.ignore -DPLOVER_HOST -I${fw} -I${sim} -I${PROJECT_SOURCE_DIR}/tools ${hex_fuzz_sources}
            -lpthread -o ${hex_fuzz_bin}
    DEPENDS ${hex_fuzz_sources} ${hex_fuzz_headers} ${PROJECT_SOURCE_DIR}/tools/loadmodel.h
            ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/hex_fuzz.ignore
    COMMENT "Building the HEX fuzz target")
  add_custom_target(hex_fuzz ALL DEPENDS ${hex_fuzz_bin})
  set(hex_fuzz_work ${CMAKE_CURRENT_BINARY_DIR}/fuzz-hex-corpus)
  file(MAKE_DIRECTORY ${hex_fuzz_work})
  add_test(NAME hex_fuzz
           COMMAND ${hex_fuzz_bin} -max_total_time=20 -timeout=10 -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1
                   ${hex_fuzz_work} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/hex)
  set_tests_properties(hex_fuzz PROPERTIES ENVIRONMENT PLOVER_HEX_FUZZ_STATS=1)
  set_tests_properties(hex_fuzz PROPERTIES TIMEOUT 120)
else()
  message(STATUS "No libFuzzer runtime: the HEX fuzz target is not built")
endif()
