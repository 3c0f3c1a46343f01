# Target side of the firmware: the image for the PIC32MX170F256D and its parts.
#
# In PLOVER_FIRMWARE_DIR:
#   plover_main_module.o  subsystems 1 to 5 with the configuration words and the start-up code,
#                         one relocatable object (ld.lld -r); FSInit, FindFirst, FindNext,
#                         FSfopen and FSfread stay undefined in it
#   plover_fs.a           the file-system component (subsystem 6)
#   plover.elf/.hex/.map  the image, linked from those two
#   plover_objects.*      the same image linked straight from the object files; it must be
#                         byte for byte the same, and its map gives the sizes per folder
#   plover_size.txt       bytes used of boot flash, of the code region, of RAM, per folder
# plover_image() comes from cmake/plover_image.cmake, included by the target project.

set(PLOVER_BOARD_TARGET_FILES ${PLOVER_BOARD_TARGET_SOURCES})
list(TRANSFORM PLOVER_BOARD_TARGET_FILES PREPEND ${PLOVER_FIRMWARE_SRC}/)
set(PLOVER_TARGET_WARNINGS -Wall -Wextra)
# Small code with the compiler's ordinary options only: -Oz (after the build type's -Os, so it
# wins) takes about 1.2 KB off -Os. Every global goes into small data, addressed through $gp in
# one instruction (all of RAM lies within its reach); constants stay in flash. Every divisor in
# the firmware is a constant or checked non-zero before it divides, so the divide-by-zero trap
# after each division goes. The image has room to spare in its region: no internal compiler
# flags are set for size.
set(PLOVER_TARGET_OPT -Oz -G1024 -membedded-data -mno-check-zero-division)

if(NOT PLOVER_SUPERVISOR_SOURCES OR NOT PLOVER_FS_COMPONENT_SOURCES)
  message(STATUS "plover: the supervisor or the file system is not there yet; the image is not linked")
  return()
endif()

add_library(plover_main_objects OBJECT ${PLOVER_MAIN_MODULE_SOURCES} ${PLOVER_BOARD_TARGET_FILES})
target_include_directories(plover_main_objects PUBLIC ${PLOVER_FIRMWARE_SRC})
target_compile_options(plover_main_objects PRIVATE
  $<$<COMPILE_LANGUAGE:CXX>:${PLOVER_TARGET_WARNINGS} ${PLOVER_TARGET_OPT}>)

add_library(plover_fs_objects OBJECT ${PLOVER_FS_COMPONENT_SOURCES})
target_include_directories(plover_fs_objects PUBLIC ${PLOVER_FIRMWARE_SRC})
target_compile_options(plover_fs_objects PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${PLOVER_TARGET_WARNINGS} ${PLOVER_TARGET_OPT}>)

add_library(plover_fs STATIC $<TARGET_OBJECTS:plover_fs_objects>)
set_target_properties(plover_fs PROPERTIES PREFIX "" OUTPUT_NAME plover_fs
  ARCHIVE_OUTPUT_DIRECTORY ${PLOVER_FIRMWARE_DIR})

set(module ${PLOVER_FIRMWARE_DIR}/plover_main_module.o)
add_custom_command(OUTPUT ${module}
  COMMAND ${PLOVER_LLD} -r -o ${module} $<TARGET_OBJECTS:plover_main_objects>
  DEPENDS $<TARGET_OBJECTS:plover_main_objects>
  COMMAND_EXPAND_LISTS
  COMMENT "Linking the main module plover_main_module.o")
add_custom_target(plover_main_module DEPENDS ${module})

# The whole component, in its members' order, so that the image is the one linked from the
# object files (a member pulled in on demand would come in the order its symbols are needed).
plover_image(plover DIR ${PLOVER_FIRMWARE_DIR}
  INPUTS ${module} WHOLE_ARCHIVES ${PLOVER_FIRMWARE_DIR}/plover_fs.a
  DEPENDS plover_fs plover_main_module)
plover_image(plover_objects DIR ${PLOVER_FIRMWARE_DIR}
  INPUTS $<TARGET_OBJECTS:plover_main_objects> $<TARGET_OBJECTS:plover_fs_objects>
  DEPENDS plover_main_objects plover_fs_objects)

set(size_report ${PLOVER_FIRMWARE_DIR}/plover_size.txt)
add_custom_command(OUTPUT ${size_report}
  COMMAND ${CMAKE_COMMAND} -DREADELF=${PLOVER_READELF} -DELF=${PLOVER_FIRMWARE_DIR}/plover.elf
          -DMAP=${PLOVER_FIRMWARE_DIR}/plover_objects.map -DOUT=${size_report}
          -P ${PLOVER_CMAKE_DIR}/size_report.cmake
  DEPENDS plover plover_objects ${PLOVER_FIRMWARE_DIR}/plover.elf
          ${PLOVER_FIRMWARE_DIR}/plover_objects.map ${PLOVER_CMAKE_DIR}/size_report.cmake
  COMMENT "Size report")
add_custom_target(plover_size ALL DEPENDS ${size_report})
