# The tests that run or inspect the cross-built images need the target side built first.
if(PLOVER_TARGET)
  add_dependencies(plover_tests plover_target)
endif()
