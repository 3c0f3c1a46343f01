# Benchmark of the debugger's hooks and of single-stepping (prints figures; not a test):
# build/bin/plover-debug-bench
add_executable(plover-debug-bench ${CMAKE_CURRENT_SOURCE_DIR}/debug_bench.cpp)
target_link_libraries(plover-debug-bench PRIVATE plover_sim)
target_compile_definitions(plover-debug-bench PRIVATE PLOVER_BUILD_DIR="${PROJECT_BINARY_DIR}")
if(PLOVER_TARGET)
  add_dependencies(plover-debug-bench plover_target)
endif()
