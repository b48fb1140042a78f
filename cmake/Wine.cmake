# Runs the x86_64 Windows test programs under Wine, in a headless prefix that
# lives inside the build tree (one prefix plays one PC).
set(KOVENET_WINE_DIR /usr/lib/wine CACHE PATH "Folder holding wine64 and wineserver")
set(KOVENET_RUN_WINE OFF)
if(CMAKE_SIZEOF_VOID_P EQUAL 8 AND EXISTS ${KOVENET_WINE_DIR}/wine64)
  set(KOVENET_RUN_WINE ON)
endif()
set(KOVENET_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)

if(KOVENET_RUN_WINE)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/wine-run.in ${CMAKE_BINARY_DIR}/wine-run
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
    @ONLY)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
  set(KOVENET_WINE_ENV
    "WINEPREFIX=${KOVENET_WINE_PREFIX};WINEDEBUG=-all;WINEDLLOVERRIDES=winemenubuilder.exe,mscoree,mshtml,winedbg.exe=d")

  # One persistent wineserver for the whole run: a cold start per test costs
  # seconds, a warm one a tenth of that.
  add_test(NAME wine.server.start
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-server start ${KOVENET_WINE_PREFIX} ${KOVENET_CACHE}/wine-template)
  add_test(NAME wine.server.stop
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-server stop ${KOVENET_WINE_PREFIX})
  set_tests_properties(wine.server.start PROPERTIES FIXTURES_SETUP wineserver TIMEOUT 300)
  set_tests_properties(wine.server.stop PROPERTIES FIXTURES_CLEANUP wineserver TIMEOUT 120)
endif()
