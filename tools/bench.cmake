# plover-bench: figures of the virtual device and of the bootloader on it (prints, never fails).
add_executable(plover-bench ${CMAKE_CURRENT_SOURCE_DIR}/bench/plover_bench.cpp)
target_link_libraries(plover-bench PRIVATE plover_sim)
target_compile_definitions(plover-bench PRIVATE PLOVER_BUILD_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(plover-bench plover-sim)
if(PLOVER_TARGET)
  add_dependencies(plover-bench plover_target)
endif()
