# Cross toolchain for the PIC32MX170F256D: the machine's clang and lld (14), little-endian
# MIPS32r2, soft-float, no PIC, small data addressed through $gp, with debug information (for
# GDB; it changes no code: the images are the same without it). Used by the bootloader's own
# build and by every application made with the kit.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

find_program(PLOVER_CLANG NAMES clang-14 clang REQUIRED)
find_program(PLOVER_CLANGXX NAMES clang++-14 clang++ REQUIRED)
set(CMAKE_C_COMPILER ${PLOVER_CLANG})
set(CMAKE_CXX_COMPILER ${PLOVER_CLANGXX})
set(CMAKE_ASM_COMPILER ${PLOVER_CLANG})
set(CMAKE_C_COMPILER_TARGET mipsel-unknown-elf)
set(CMAKE_CXX_COMPILER_TARGET mipsel-unknown-elf)
set(CMAKE_ASM_COMPILER_TARGET mipsel-unknown-elf)

set(PLOVER_TARGET_FLAGS "-g -march=mips32r2 -msoft-float -mno-abicalls -fno-pic -G8 -ffreestanding -fno-builtin -ffunction-sections -fdata-sections -fomit-frame-pointer")
set(CMAKE_C_FLAGS_INIT "${PLOVER_TARGET_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${PLOVER_TARGET_FLAGS} -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit")
set(CMAKE_ASM_FLAGS_INIT "-g -march=mips32r2 -msoft-float -mno-abicalls -fno-pic -G8")
# Executables are linked by lld itself: clang's driver would hand a mipsel-unknown-elf link to
# the host's gcc.
find_program(PLOVER_LLD NAMES ld.lld-14 ld.lld REQUIRED)
set(CMAKE_LINKER ${PLOVER_LLD})
foreach(lang C CXX ASM)
  set(CMAKE_${lang}_LINK_EXECUTABLE "<CMAKE_LINKER> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
endforeach()
if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE MinSizeRel CACHE STRING "")
endif()
