set(PLOVER_FLASH_SOURCES flash/flash.cpp)
