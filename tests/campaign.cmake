# plover-campaign: the fault campaign (power cuts, card removal, hostile input, watchdog margin).
# CI runs the short form as two tests, about three minutes of wall time on two cores together:
# every 2nd case of each sweep on the native backend, and every 20th cut point of the power-cut
# sweep on the mips backend (the cross-built image itself). A step that is no multiple of 3 keeps
# the power-cut sweep's phases rotating, so every kind of operation and phase is still met. The
# whole short form (about 330 s on two cores) runs with `plover-campaign --short`.
file(GLOB PLOVER_CAMPAIGN_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/campaign/*.cpp)
add_executable(plover-campaign ${PLOVER_CAMPAIGN_SOURCES})
target_link_libraries(plover-campaign PRIVATE plover_sim)
target_compile_options(plover-campaign PRIVATE -Wall -Wextra)
find_package(nlohmann_json REQUIRED)
target_link_libraries(plover-campaign PRIVATE nlohmann_json::nlohmann_json)
target_compile_definitions(plover-campaign PRIVATE PLOVER_DEFAULT_IMAGE="${PLOVER_FIRMWARE_DIR}/plover.hex")
add_test(NAME campaign_short COMMAND plover-campaign --short --sample 2 --jobs 2)
set_tests_properties(campaign_short PROPERTIES TIMEOUT 900 LABELS campaign)
add_test(NAME campaign_short_mips COMMAND plover-campaign --short --cpu mips --sweep powercut --sample 20 --jobs 2)
set_tests_properties(campaign_short_mips PROPERTIES TIMEOUT 600 LABELS campaign)
