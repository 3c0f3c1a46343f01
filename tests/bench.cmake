# Benchmarks: programs that print figures (never assertions).
add_executable(plover_fs_bench ${CMAKE_CURRENT_SOURCE_DIR}/bench/fs_bench.cpp)
target_link_libraries(plover_fs_bench PRIVATE plover_sim)
