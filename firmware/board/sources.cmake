set(PLOVER_BOARD_SOURCES board/board.cpp board/config.cpp)
