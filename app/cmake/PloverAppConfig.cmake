# The plover application kit, installed: find_package(PloverApp) gives plover_app() (see
# PloverApp.cmake) with the kit's headers, library, start-up code, linker script and plover-hex.
# The project must be configured with the kit's toolchain (plover-toolchain.cmake, beside this
# file) before project(): the template made by plover-app new does so.
get_filename_component(PLOVER_KIT_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(PLOVER_APP_INCLUDE_DIRS ${PLOVER_KIT_PREFIX}/include)
set(PLOVER_APP_LIBRARY ${PLOVER_KIT_PREFIX}/lib/libplover_app.a)
set(PLOVER_APP_SOURCE_DIR ${PLOVER_KIT_PREFIX}/share/plover/app)
set(PLOVER_HEX_COMMAND ${PLOVER_KIT_PREFIX}/bin/plover-hex)
foreach(part ${PLOVER_APP_LIBRARY} ${PLOVER_APP_SOURCE_DIR}/start.S ${PLOVER_HEX_COMMAND})
  if(NOT EXISTS ${part})
    set(PloverApp_FOUND FALSE)
    set(PloverApp_NOT_FOUND_MESSAGE "the kit at ${PLOVER_KIT_PREFIX} lacks ${part}")
    return()
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/PloverApp.cmake)
