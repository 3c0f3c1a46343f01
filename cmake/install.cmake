# cmake --install build --prefix P: the commands, the bootloader image, and the application kit.
#   P/bin/                     plover-sim, plover-hex, plover-card, plover-app
#   P/libexec/plover/          plover-sim-serve, which `plover-sim serve` runs
#   P/share/plover/            plover.hex, plover.elf (for a PIC32 programmer), DEMO.HEX
#   P/share/plover/app/        start.S, config.c, app.ld: compiled into every application
#   P/share/plover/template/   what plover-app new copies
#   P/include/plover/          the application headers
#   P/lib/libplover_app.a      the application library (run time, board, panel, console)
#   P/lib/cmake/PloverApp/     find_package(PloverApp), plover_app(), the cross toolchain file
#   P/share/doc/plover/        the makers' guide
install(TARGETS plover-sim plover-hex plover-card plover-app RUNTIME DESTINATION bin)
install(TARGETS plover-sim-serve RUNTIME DESTINATION libexec/plover)  # what `plover-sim serve` runs
if(PLOVER_TARGET)
  install(FILES ${PLOVER_FIRMWARE_DIR}/plover.hex ${PLOVER_FIRMWARE_DIR}/plover.elf ${PLOVER_FIRMWARE_DIR}/DEMO.HEX
          DESTINATION share/plover)
  install(FILES ${PLOVER_FIRMWARE_DIR}/kit/libplover_app.a DESTINATION lib)
  install(FILES ${PLOVER_FIRMWARE_DIR}/kit/include/plover/regs.h DESTINATION include/plover)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/app/include/plover DESTINATION include)
install(FILES ${PROJECT_SOURCE_DIR}/app/start.S ${PROJECT_SOURCE_DIR}/app/config.c ${PROJECT_SOURCE_DIR}/app/app.ld
        DESTINATION share/plover/app)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/app/template/ DESTINATION share/plover/template)
install(FILES ${PROJECT_SOURCE_DIR}/app/cmake/PloverAppConfig.cmake ${PROJECT_SOURCE_DIR}/app/cmake/PloverApp.cmake
              ${PROJECT_SOURCE_DIR}/app/cmake/plover-toolchain.cmake
        DESTINATION lib/cmake/PloverApp)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION share/doc/plover)
