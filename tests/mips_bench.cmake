# Benchmark of the mips backend (prints figures; not a test): build/bin/plover-mips-bench
add_executable(plover-mips-bench ${CMAKE_CURRENT_SOURCE_DIR}/mips_bench.cpp)
target_link_libraries(plover-mips-bench PRIVATE plover_sim)
target_compile_definitions(plover-mips-bench PRIVATE PLOVER_BUILD_DIR="${PROJECT_BINARY_DIR}")
if(PLOVER_TARGET)
  add_dependencies(plover-mips-bench plover_target)
endif()
