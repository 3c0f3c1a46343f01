# Links a PIC32 image with the bootloader's linker script and makes its deliverables:
#   <dir>/<name>.elf, <name>.map, <name>.hex (Intel HEX, physical addresses, extended linear
#   address records, no start-address record).
#
#   plover_image(<name> DIR <dir> INPUTS <objects and archives...> [WHOLE_ARCHIVES <archives...>]
#                [DEPENDS <targets...>])
#
# WHOLE_ARCHIVES are linked member by member in their order (unused sections still go).
#
# Adds the target <name> (built by default).
function(plover_image name)
  cmake_parse_arguments(A "" "DIR" "INPUTS;WHOLE_ARCHIVES;DEPENDS" ${ARGN})
  set(whole "")
  if(A_WHOLE_ARCHIVES)
    set(whole --whole-archive ${A_WHOLE_ARCHIVES} --no-whole-archive)
  endif()
  set(elf ${A_DIR}/${name}.elf)
  set(map ${A_DIR}/${name}.map)
  set(hex ${A_DIR}/${name}.hex)
  set(script ${PLOVER_ROOT}/firmware/board/plover.ld)
  add_custom_command(OUTPUT ${elf} ${map}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${A_DIR}
    COMMAND ${PLOVER_LLD} -T ${script} --gc-sections --icf=all --fatal-warnings -Map=${map} -o ${elf} ${A_INPUTS} ${whole}
    DEPENDS ${A_INPUTS} ${A_WHOLE_ARCHIVES} ${A_DEPENDS} ${script}
    COMMAND_EXPAND_LISTS
    COMMENT "Linking ${name}.elf")
  add_custom_command(OUTPUT ${hex}
    COMMAND ${PLOVER_OBJCOPY} -O ihex ${elf} ${hex}.tmp
    COMMAND ${CMAKE_COMMAND} -DIN=${hex}.tmp -DOUT=${hex} -P ${PLOVER_CMAKE_DIR}/hex_finish.cmake
    DEPENDS ${elf} ${PLOVER_CMAKE_DIR}/hex_finish.cmake
    COMMENT "Writing ${name}.hex")
  add_custom_target(${name} ALL DEPENDS ${elf} ${hex})
endfunction()
