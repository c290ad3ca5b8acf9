# GoogleTest built from the sources that Debian's googletest package ships,
# so that the native, sanitizer and mingw builds all use a matching copy.
set(ZEMBREL_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest sources")
if(NOT EXISTS "${ZEMBREL_GOOGLETEST_SOURCE}/CMakeLists.txt")
  message(FATAL_ERROR "GoogleTest sources not found in ${ZEMBREL_GOOGLETEST_SOURCE}: "
                      "install Debian's 'googletest' package (apt-get install googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
if(WIN32)
  # std::thread and std::mutex come with the -posix mingw runtime.
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
endif()
add_subdirectory(${ZEMBREL_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/_googletest EXCLUDE_FROM_ALL SYSTEM)
include(GoogleTest)

# Registers a GoogleTest executable with CTest. Natively each test case is
# its own CTest test; a Windows build runs each executable whole under Wine
# (listing the cases at build time would need Wine there too).
# zembrel_add_gtest(target [LABELS label...]): the labels go on every test of
# the target. The label "threads" marks tests that run threads: the target
# zembrel_thread_tests builds them all, for the thread sanitizer's tree.
add_custom_target(zembrel_thread_tests)
function(zembrel_add_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LABELS")
  if("threads" IN_LIST arg_LABELS)
    add_dependencies(zembrel_thread_tests ${target})
  endif()
  if(CMAKE_CROSSCOMPILING AND WIN32)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES FIXTURES_REQUIRED wine_prefix ${arg_UNPARSED_ARGUMENTS})
    if(arg_LABELS)
      set_tests_properties(${target} PROPERTIES LABELS "${arg_LABELS}")
    endif()
  else()
    set(labels)
    if(arg_LABELS)
      set(labels PROPERTIES LABELS "${arg_LABELS}")
    endif()
    # NO_PRETTY_VALUES: a case is named by its row (a name generator), not by
    # the bytes of its parameter.
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES ${labels} ${arg_UNPARSED_ARGUMENTS})
  endif()
endfunction()
