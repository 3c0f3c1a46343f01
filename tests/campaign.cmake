# plover-campaign: the fault campaign (power cuts, card removal, hostile input, watchdog margin).
# CI runs samples of the short form: every 13th case of every sweep on the mips backend (the
# cross-built image itself), whole and again in 4 shards whose merged table must be the same,
# and every 2nd case of the five older sweeps on the native backend. A step that is no multiple
# of 3 keeps the power-cut sweep's phases rotating, so every kind of operation and phase is still
# met. Of the largecards sweep the mips sample is its first card alone (the FAT16 root of deleted
# entries, about 10 s of device time, 2 s of wall); the 65,536-entry root (about 35 s) runs in
# the whole campaign. The whole short form runs with `plover-campaign --short --cpu both` (about
# 140 s on 8 cores).
file(GLOB PLOVER_CAMPAIGN_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/campaign/*.cpp)
add_executable(plover-campaign ${PLOVER_CAMPAIGN_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/support/hexgen.cpp
               ${CMAKE_CURRENT_SOURCE_DIR}/support/fatvolume.cpp ${CMAKE_CURRENT_SOURCE_DIR}/support/large_cards.cpp)
target_include_directories(plover-campaign PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
find_package(nlohmann_json REQUIRED)
# fatvolume reports a refusing mkfs.fat through GoogleTest's checks (printed; the case then fails on its own).
target_link_libraries(plover-campaign PRIVATE plover_sim nlohmann_json::nlohmann_json GTest::gtest)
target_compile_options(plover-campaign PRIVATE -Wall -Wextra)
target_compile_definitions(plover-campaign PRIVATE PLOVER_DEFAULT_IMAGE="${PLOVER_FIRMWARE_DIR}/plover.hex")
add_test(NAME campaign_short COMMAND plover-campaign --short --cpu native --sample 2 --jobs 2 --sweep powercut
                                     --sweep twocuts --sweep removal --sweep hostile --sweep watchdog)
set_tests_properties(campaign_short PROPERTIES TIMEOUT 900 LABELS campaign)
add_test(NAME campaign_short_mips_shards
         COMMAND ${CMAKE_COMMAND} -DCAMPAIGN=$<TARGET_FILE:plover-campaign>
                 -DWORK=${CMAKE_CURRENT_BINARY_DIR}/campaign_shards
                 "-DARGS=--short;--cpu;mips;--sample;13" -P ${CMAKE_CURRENT_SOURCE_DIR}/campaign/shards.cmake)
set_tests_properties(campaign_short_mips_shards PROPERTIES TIMEOUT 900 LABELS campaign)

# No source starts a process through a shell (the campaign's hostile-name tests rely on it).
add_test(NAME no_shell COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -P ${CMAKE_CURRENT_SOURCE_DIR}/support/no_shell.cmake)
