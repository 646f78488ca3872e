# rilo_module(<name> SOURCES <cpp...> [DEPS <targets...>] [TESTS <cpp...>] [TEST_DEPS <targets...>])
# A module is a static library `rilo_<name>` (an interface library when it is
# headers only); its tests become one executable `<name>_test` registered with
# CTest.
function(rilo_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  if(M_SOURCES)
    add_library(rilo_${name} STATIC ${M_SOURCES})
    set(scope PUBLIC)
  else()
    add_library(rilo_${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(rilo_${name} ${scope} ${PROJECT_SOURCE_DIR})
  target_link_libraries(rilo_${name} ${scope} ${M_DEPS})
  if(RILO_TESTS AND M_TESTS)
    rilo_test(${name}_test SOURCES ${M_TESTS} DEPS rilo_${name} ${M_TEST_DEPS})
  endif()
endfunction()

# rilo_test(<target> SOURCES <cpp...> DEPS <targets...>)
# The Windows build runs each test program once under Wine (a Wine start
# per test case would cost more than the tests), and leaves out those in
# RILO_LINUX_ONLY_TESTS, and the files in RILO_LINUX_ONLY_TEST_SOURCES (paths
# from the top of the tree): they need fork, POSIX signals or zones, or
# Linux-only peers.
function(rilo_test target)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  if(WIN32)
    if(target IN_LIST RILO_LINUX_ONLY_TESTS)
      return()
    endif()
    file(RELATIVE_PATH here ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    foreach(source IN LISTS T_SOURCES)
      if("${here}/${source}" IN_LIST RILO_LINUX_ONLY_TEST_SOURCES)
        list(REMOVE_ITEM T_SOURCES ${source})
      endif()
    endforeach()
    if(NOT T_SOURCES)
      return()
    endif()
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(WIN32)
    add_test(NAME ${target} COMMAND ${target} --gtest_filter=-${RILO_LINUX_ONLY_CASES})
    set_tests_properties(${target} PROPERTIES TIMEOUT 600 ENVIRONMENT
      "RILO_TZDATA=${RILO_TZDATA};WINEPREFIX=${CMAKE_BINARY_DIR}/wine;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=")
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
