# The application kit's tests (plover_hex_test, plover_card_test, app_test) use the tools'
# working parts directly, besides running the commands.
target_link_libraries(plover_tests PRIVATE plover_tools)
# The tools' tests link and convert files with the machine's own cross tools, as a maker would.
find_program(PLOVER_TEST_CLANG NAMES clang-14 clang)
find_program(PLOVER_TEST_LLD NAMES ld.lld-14 ld.lld)
find_program(PLOVER_TEST_OBJCOPY NAMES llvm-objcopy-14 llvm-objcopy)
foreach(tool CLANG LLD OBJCOPY)
  if(NOT PLOVER_TEST_${tool})
    set(PLOVER_TEST_${tool} "")
  endif()
  target_compile_definitions(plover_tests PRIVATE PLOVER_TEST_${tool}="${PLOVER_TEST_${tool}}")
endforeach()
