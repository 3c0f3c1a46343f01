# plover-campaign: the fault campaign (power cuts, card removal, hostile input, watchdog margin).
# CI runs the short form as one test, every 10th case of each sweep (the phases of the power-cut
# sweep rotate, so every kind of operation and phase is still met); the whole short form runs
# with `plover-campaign --short`.
file(GLOB PLOVER_CAMPAIGN_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/campaign/*.cpp)
add_executable(plover-campaign ${PLOVER_CAMPAIGN_SOURCES})
target_link_libraries(plover-campaign PRIVATE plover_sim)
target_compile_options(plover-campaign PRIVATE -Wall -Wextra)
target_compile_definitions(plover-campaign PRIVATE PLOVER_DEFAULT_IMAGE="${PLOVER_FIRMWARE_DIR}/plover.hex")
add_test(NAME campaign_short COMMAND plover-campaign --short --sample 10 --jobs 2)
set_tests_properties(campaign_short PROPERTIES TIMEOUT 600 LABELS campaign)
