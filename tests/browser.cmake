# The page of `plover-sim serve` in headless Chromium (tests/browser/): skipped when node or chromium
# is absent. It loads DEMO.HEX, the demo application, and waits for the demo's own screen.
add_test(NAME browser.serve
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/browser/run.sh
          --sim $<TARGET_FILE:plover-sim>
          --demo ${PLOVER_FIRMWARE_DIR}/DEMO.HEX
          --expect "Demo application"
          --out ${CMAKE_BINARY_DIR}/browser-out)
set_tests_properties(browser.serve PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 RUN_SERIAL ON)
