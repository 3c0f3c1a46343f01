# Cross toolchain for the PIC32MX170F256D: the machine's clang and lld, little-endian MIPS32r2,
# soft-float, no PIC, small data addressed through $gp; with debug information (it changes no
# code: the images are the same without it).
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
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -nostdlib -static")

find_program(PLOVER_OBJCOPY NAMES llvm-objcopy-14 llvm-objcopy REQUIRED)
find_program(PLOVER_OBJDUMP NAMES llvm-objdump-14 llvm-objdump)
find_program(PLOVER_SIZE NAMES llvm-size-14 llvm-size)
find_program(PLOVER_NM NAMES llvm-nm-14 llvm-nm)
find_program(PLOVER_LLD NAMES ld.lld-14 ld.lld REQUIRED)
find_program(PLOVER_READELF NAMES llvm-readelf-14 llvm-readelf REQUIRED)
