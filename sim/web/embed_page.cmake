# Makes a C++ source holding the page (IN) as one string constant (OUT).
file(READ ${IN} page)
string(FIND "${page}" ")plover_page\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the string delimiter )plover_page\"")
endif()
file(WRITE ${OUT} "// Made from sim/web/page.html at build time.\n#include \"serve.h\"\n\nnamespace sim::web {\nconst char* const kPageHtml = R\"plover_page(${page})plover_page\";\n}\n")
