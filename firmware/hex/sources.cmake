set(PLOVER_HEX_SOURCES hex/hex.cpp)
