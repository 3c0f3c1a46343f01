# Fails when a source of the project starts a process through a shell: system(), popen(),
# execl() with "sh -c", or a "sh -c"/"bash -c" command in a CMake file. Programs are started
# from an argument vector (posix_spawn, execvp), never from a command line.
#   cmake -DROOT=<source dir> -P no_shell.cmake
file(GLOB_RECURSE sources ${ROOT}/sim/* ${ROOT}/tools/* ${ROOT}/tests/*.cpp ${ROOT}/tests/*.h ${ROOT}/tests/*.cmake
     ${ROOT}/tests/support/* ${ROOT}/tests/campaign/* ${ROOT}/tests/web/* ${ROOT}/tests/fuzz/*.cpp ${ROOT}/app/*
     ${ROOT}/firmware/* ${ROOT}/cmake/* ${ROOT}/CMakeLists.txt)
set(found "")
foreach(f ${sources})
  if(f MATCHES "no_shell\\.cmake$" OR NOT f MATCHES "\\.(cpp|h|cc|hpp|cmake|txt|mjs|js)$")
    continue()
  endif()
  file(STRINGS "${f}" lines REGEX "(^|[^a-zA-Z_.])(system|popen|execl|execlp)\\(|sh\"?,? *\"?-c[\" ]|bash -c")
  foreach(l ${lines})
    list(APPEND found "${f}: ${l}")
  endforeach()
endforeach()
if(found)
  string(REPLACE ";" "\n" found "${found}")
  message(FATAL_ERROR "a process started through a shell:\n${found}")
endif()
