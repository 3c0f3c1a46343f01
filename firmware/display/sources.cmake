set(PLOVER_DISPLAY_SOURCES display/oled.cpp display/console.cpp display/font6x8.cpp)
