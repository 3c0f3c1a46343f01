set(PLOVER_SUPERVISOR_SOURCES supervisor/main.cpp supervisor/picker.cpp supervisor/program.cpp
    supervisor/appregion.cpp)
