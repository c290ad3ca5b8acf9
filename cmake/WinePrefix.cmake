# Windows executables of this build run under Wine, in a prefix of the
# build tree's own, made once by a test fixture. The prefix is a 64-bit one
# whichever the build: it runs 32-bit programs beside 64-bit ones, each
# kind with its own system folder and registry view.
find_program(ZEMBREL_WINE wine REQUIRED)
find_program(ZEMBREL_WINEBOOT wineboot REQUIRED)
set(ZEMBREL_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)

# The regsvr32 of this build's architecture: the 32-bit one registers a
# 32-bit module in the 32-bit registry view.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(ZEMBREL_WINE_REGSVR32 "C:/windows/syswow64/regsvr32.exe")
else()
  set(ZEMBREL_WINE_REGSVR32 "C:/windows/system32/regsvr32.exe")
endif()

add_test(NAME wine_prefix COMMAND ${CMAKE_BINARY_DIR}/wine-run.sh --boot)
set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine_prefix)
