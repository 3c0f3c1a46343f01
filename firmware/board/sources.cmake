set(PLOVER_BOARD_SOURCES board/board.cpp board/config.cpp board/reset.cpp)
# Only in the image: start-up code, vectors and the handlers behind them.
set(PLOVER_BOARD_TARGET_SOURCES board/startup.S board/exceptions.cpp)
