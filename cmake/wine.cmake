# Under a MinGW cross build, Windows programs run under Wine. Tests run in prefixes of their own,
# copied from a template prefix of the build tree (wine-test.py); wine-run.sh and wine-server.sh
# use the build tree's own prefix, for programs started by hand.
if(WIN32 AND CMAKE_CROSSCOMPILING)
  find_program(TARNWICK_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  find_program(TARNWICK_WINESERVER wineserver PATHS /usr/lib/wine NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT TARNWICK_WINE64 OR NOT TARNWICK_WINESERVER)
    message(FATAL_ERROR "wine64 and wineserver not found in /usr/lib/wine (Debian package wine64)")
  endif()
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  set(TARNWICK_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  set(TARNWICK_WINE_TEMPLATE ${CMAKE_BINARY_DIR}/wine-template)
  set(TARNWICK_WINE_COPIES ${CMAKE_BINARY_DIR}/wine-tests)
  set(TARNWICK_WINE_RUN ${CMAKE_BINARY_DIR}/wine-run.sh)
  set(TARNWICK_WINE_TEST ${CMAKE_BINARY_DIR}/wine-test.py)
  foreach(script wine-run.sh wine-server.sh wine-test.py)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/${script}.in ${CMAKE_BINARY_DIR}/${script} @ONLY
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARNWICK_WINE_RUN})
endif()
