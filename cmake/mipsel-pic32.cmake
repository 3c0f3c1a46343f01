# Cross toolchain of the bootloader's build: the kit's (app/cmake/plover-toolchain.cmake), and the
# LLVM binary tools the image's deliverables are made with.
include(${CMAKE_CURRENT_LIST_DIR}/../app/cmake/plover-toolchain.cmake)

find_program(PLOVER_OBJCOPY NAMES llvm-objcopy-14 llvm-objcopy REQUIRED)
find_program(PLOVER_OBJDUMP NAMES llvm-objdump-14 llvm-objdump)
find_program(PLOVER_SIZE NAMES llvm-size-14 llvm-size)
find_program(PLOVER_NM NAMES llvm-nm-14 llvm-nm)
find_program(PLOVER_READELF NAMES llvm-readelf-14 llvm-readelf REQUIRED)
