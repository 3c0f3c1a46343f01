# The application kit's tests (plover_hex_test, plover_card_test, app_test) use the tools'
# working parts directly, besides running the commands.
target_link_libraries(plover_tests PRIVATE plover_tools)
