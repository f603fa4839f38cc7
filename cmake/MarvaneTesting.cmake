# GoogleTest: Debian's packaged library on Linux; for the Windows build, the
# source that Debian's googletest package ships, built with the cross compiler.
if(CMAKE_CROSSCOMPILING)
  set(MARVANE_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source tree")
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${MARVANE_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()

# Every test's time limit: many times the slowest test on two cores under a
# sanitizer or Wine, yet short enough that a hung test (CTest kills it, Wine
# programs included) cannot use up a CI run.
set(MARVANE_TEST_TIMEOUT 180)

include(MarvaneTestLabels)

# marvane_add_test(NAME name SOURCES ... [LIBS ...] [LABELS ...])
# One CTest test per executable: under Wine every process start costs
# seconds, so the whole GoogleTest binary runs in one process.
set(MARVANE_TEST_LOG_DIR ${CMAKE_BINARY_DIR}/test-logs)
file(MAKE_DIRECTORY ${MARVANE_TEST_LOG_DIR})

function(marvane_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} marvane_test_support GTest::gtest GTest::gtest_main)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  # Each test program logs into a file of its own (the logging library's
  # default file next to it would be shared by tests running in parallel).
  set_property(TEST ${T_NAME} APPEND PROPERTY ENVIRONMENT "TESSVANE_LOG=${MARVANE_TEST_LOG_DIR}/${T_NAME}.log")
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${MARVANE_TEST_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# marvane_add_netns_wine_test(NAME name SOURCES ... [LIBS ...] [LABELS ...]
#                             [ADDRESSES n] [WRAPPER command [args...]])
# Windows build only: a GoogleTest program that runs under Wine inside a
# private network namespace with 10.77.0.1 .. 10.77.0.n
# (scripts/wine-netns-run.sh), with a wineserver of its own started inside
# that namespace, after the guard has shown that Winsock traffic stays
# there. WRAPPER is a command run inside the namespace instead of Wine; it
# gets the program's path as its last argument and runs it through
# scripts/wine-run.sh (for example after starting printers). CTest reports
# the test skipped when no namespace can be made.
set(MARVANE_WINE_NETNS_RUN ${CMAKE_SOURCE_DIR}/scripts/wine-netns-run.sh)
# Linux programs such a test needs beside it (the printer simulator is built
# only on Linux): the default preset's, which scripts/run-tests.sh builds
# before the Windows one.
set(MARVANE_LINUX_TOOLS_DIR ${CMAKE_SOURCE_DIR}/build/default/bin CACHE PATH "Linux programs for the Windows tests")
function(marvane_add_netns_wine_test)
  cmake_parse_arguments(T "" "NAME;ADDRESSES" "SOURCES;LIBS;LABELS;WRAPPER" ${ARGN})
  if(NOT T_ADDRESSES)
    set(T_ADDRESSES 254)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} marvane_test_support GTest::gtest GTest::gtest_main)
  add_dependencies(${T_NAME} wine_netns_guard)
  add_test(NAME ${T_NAME}
    COMMAND ${MARVANE_WINE_NETNS_RUN} --addresses ${T_ADDRESSES} --guard $<TARGET_FILE:wine_netns_guard>
            -- ${T_WRAPPER} $<TARGET_FILE:${T_NAME}>)
  set_property(TEST ${T_NAME} APPEND PROPERTY ENVIRONMENT "TESSVANE_LOG=${MARVANE_TEST_LOG_DIR}/${T_NAME}.log")
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${MARVANE_TEST_TIMEOUT} SKIP_RETURN_CODE 77)
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
