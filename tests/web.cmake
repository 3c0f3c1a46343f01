# Tests of the web server (sim/web): a GoogleTest binary of its own, since it needs the HTTP
# library; each test runs as its own CTest test.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_executable(plover_web_tests ${CMAKE_CURRENT_SOURCE_DIR}/web/serve_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/hexgen.cpp)
target_include_directories(plover_web_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(plover_web_tests PRIVATE plover_web PkgConfig::HTTPLIB GTest::gtest_main)
gtest_discover_tests(plover_web_tests DISCOVERY_TIMEOUT 60)
