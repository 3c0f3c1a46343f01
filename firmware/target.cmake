# Target side of the firmware. For now the board support as a library; the linked image, its
# start-up code and linker script come with the image itself.
add_library(plover_board STATIC ${PLOVER_FIRMWARE_SRC}/board/board.cpp)
target_include_directories(plover_board PUBLIC ${PLOVER_FIRMWARE_SRC})
target_compile_options(plover_board PRIVATE -Os -Wall -Wextra)
