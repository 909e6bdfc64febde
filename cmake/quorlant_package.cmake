# quorlant_package(<name> [DEPS <targets...>] [TEST_DEPS <targets...>]
#                  [SLOW_TESTS <gtest patterns...>])
#
# Builds src/<name>/*.cpp (minus *_test.cpp and *_fuzz.cpp) into the static
# library quorlant_<name>, and every *_test.cpp beside it into one GoogleTest
# executable <name>_test registered with CTest. New files are picked up
# without editing any CMakeLists.txt. Tests matching SLOW_TESTS run as a
# second CTest entry, <name>_slow, so that CTest runs them beside the rest.
function(quorlant_package name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;SLOW_TESTS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources)
  set(test_sources)
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "_fuzz\\.cpp$")
      # fuzz targets are built by the fuzz preset only
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  if(NOT lib_sources)
    # A package whose first files are still being written.
    return()
  endif()
  add_library(quorlant_${name} STATIC ${lib_sources})
  target_include_directories(quorlant_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(quorlant_${name} PUBLIC ${ARG_DEPS} Threads::Threads)

  if(test_sources)
    add_executable(${name}_test ${test_sources})
    target_link_libraries(${name}_test PRIVATE quorlant_${name} ${ARG_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    set(entries ${name})
    if(ARG_SLOW_TESTS)
      list(JOIN ARG_SLOW_TESTS ":" slow)
      add_test(NAME ${name} COMMAND ${name}_test --gtest_filter=-${slow})
      add_test(NAME ${name}_slow COMMAND ${name}_test --gtest_filter=${slow})
      list(APPEND entries ${name}_slow)
    else()
      add_test(NAME ${name} COMMAND ${name}_test)
    endif()
    set_tests_properties(${entries} PROPERTIES
      ENVIRONMENT "QUORLANT_SOURCE_DIR=${CMAKE_SOURCE_DIR};QUORLANT_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endif()
endfunction()
