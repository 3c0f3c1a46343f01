# The page of plover-serve in headless Chromium (tests/browser/): skipped when node or chromium
# is absent. DEMO.HEX is the demo application when it has been built; without it the test uses
# a stand-in application file and checks up to "Starting".
add_test(NAME browser.serve
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/browser/run.sh
          --serve $<TARGET_FILE:plover-serve>
          --demo ${PLOVER_FIRMWARE_DIR}/DEMO.HEX
          --out ${CMAKE_BINARY_DIR}/browser-out)
set_tests_properties(browser.serve PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 RUN_SERIAL ON)
