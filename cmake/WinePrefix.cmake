# Windows executables of this build run under Wine, in a prefix of the
# build tree's own, made once by a test fixture.
find_program(ZEMBREL_WINE wine REQUIRED)
find_program(ZEMBREL_WINEBOOT wineboot REQUIRED)
set(ZEMBREL_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)

add_test(NAME wine_prefix COMMAND ${CMAKE_BINARY_DIR}/wine-run.sh --boot)
set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine_prefix)
