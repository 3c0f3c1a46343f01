# plover_app(): an application for the plover bootloader, from its sources.
#
#   plover_app(<name> SOURCES <files...> [HEX <NAME.HEX>] [APP_ID <4 hex digits>])
#
# Links <name>.elf with the kit's start-up code (start.S), configuration words (config.c, with
# the App ID, 4842 unless given), linker script (app.ld) and library (run time, board, panel,
# console), and, where plover-hex is known, writes the file for a card, <NAME>.HEX (default: the
# name in capitals), and prints the application's size against the region.
#
# The kit's parts, set by PloverAppConfig.cmake (or by the bootloader's own build, in its tree):
#   PLOVER_APP_INCLUDE_DIRS  headers (plover/plover.h ...)
#   PLOVER_APP_LIBRARY       libplover_app.a, or a target that builds it
#   PLOVER_APP_SOURCE_DIR    start.S, config.c, app.ld
#   PLOVER_HEX_COMMAND       plover-hex; empty: no HEX file here
function(plover_app name)
  cmake_parse_arguments(A "" "HEX;APP_ID" "SOURCES" ${ARGN})
  if(NOT A_SOURCES)
    message(FATAL_ERROR "plover_app(${name}): no SOURCES")
  endif()
  if(NOT A_HEX)
    string(TOUPPER "${name}.HEX" A_HEX)
  endif()
  string(LENGTH "${A_HEX}" hex_length)
  if(NOT A_HEX MATCHES "^[A-Z0-9_~-]+\\.HEX$" OR hex_length GREATER 12)
    message(FATAL_ERROR "plover_app(${name}): ${A_HEX} is not a short name (1 to 8 of A-Z 0-9 _ - ~, then .HEX), "
                        "the only names the bootloader lists")
  endif()
  if(NOT A_APP_ID)
    set(A_APP_ID 4842)
  endif()
  if(NOT A_APP_ID MATCHES "^[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]$")
    message(FATAL_ERROR "plover_app(${name}): APP_ID takes four hex digits, e.g. 4842")
  endif()
  set(script ${PLOVER_APP_SOURCE_DIR}/app.ld)
  add_executable(${name} ${A_SOURCES} ${PLOVER_APP_SOURCE_DIR}/start.S ${PLOVER_APP_SOURCE_DIR}/config.c)
  set_target_properties(${name} PROPERTIES SUFFIX ".elf" LINK_DEPENDS ${script})
  set_source_files_properties(${PLOVER_APP_SOURCE_DIR}/config.c PROPERTIES
    COMPILE_DEFINITIONS PLOVER_APP_ID=0x${A_APP_ID})
  target_include_directories(${name} PRIVATE ${PLOVER_APP_INCLUDE_DIRS})
  # Debug information for a debugger on plover-sim's GDB server; none of it reaches the HEX file.
  target_compile_options(${name} PRIVATE -g)
  target_link_options(${name} PRIVATE -T ${script} --gc-sections --fatal-warnings
                      -Map=$<TARGET_FILE_DIR:${name}>/${name}.map)
  target_link_libraries(${name} PRIVATE ${PLOVER_APP_LIBRARY})
  if(PLOVER_HEX_COMMAND)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${PLOVER_HEX_COMMAND} convert --size $<TARGET_FILE:${name}> $<TARGET_FILE_DIR:${name}>/${A_HEX}
      COMMENT "Writing ${A_HEX}"
      VERBATIM)
  endif()
endfunction()
