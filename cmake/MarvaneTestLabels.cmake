# Included once: a second definition of add_test would call itself.
include_guard(GLOBAL)

# CTest labels, given to every test from what it is, so that a run can pick
# a kind (`ctest --preset default -L unit`, `-L netns`, `-LE slow`):
#   netns  runs inside a network namespace that the run makes: its command
#          runs scripts/netns-run.sh or scripts/wine-netns-run.sh; skipped
#          where none can be made
#   slow   takes long (measured: tens of seconds or more in some preset);
#          also netns where it runs in one
#   unit   neither: quick, needs nothing but the build
#   wine   a program of the Windows build, run under Wine (every test of the
#          mingw preset, beside one of the labels above)
# Labels that a test sets itself (such as fuzz) are kept.
#
# add_test below reads each test's command as it is registered and has the
# test's folder labelled at its end; the lists name only what the command
# does not tell.

# Namespace tests whose command does not show it.
set(MARVANE_NETNS_TESTS
  python_package)                        # the skip that stands in for the namespace test

# Measured slow: tens of seconds or more (plain / ASan / TSan seconds on
# the development machine; Wine for the Windows one).
set(MARVANE_SLOW_TESTS
  e2e_print_job                          # 29 / 29 / 29
  reliability_faults_rova                # 89 / 12 / 13 (the sanitizers run a few rows)
  reliability_faults_zaz                 # 47 / 11 / 11
  reliability_soak                       # 62 / 183 / 63
  reliability_faults_wine)               # 66 under Wine
# Slow only under one sanitizer (MARVANE_SLOW_TESTS_<sanitizer>).
set(MARVANE_SLOW_TESTS_thread
  log_binding_test)                      # 0.2 / 0.3 / 10-33: threads logging while the library comes and goes
if(MARVANE_SANITIZER)
  list(APPEND MARVANE_SLOW_TESTS ${MARVANE_SLOW_TESTS_${MARVANE_SANITIZER}})
endif()

# add_test as CMake's, which it calls with the same arguments (each passed
# as one bracket argument, so that a ';' inside one stays inside it), and
# which also notes a command that runs a namespace script and has the
# folder's tests labelled at the folder's end: after the folder's own
# set_tests_properties calls, so labels set there are kept.
function(add_test)
  set(call "_add_test(")
  set(netns OFF)
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE ${last})
    string(APPEND call " [==[${ARGV${i}}]==]")
    if(ARGV${i} MATCHES "(^|/)(wine-)?netns-run\\.sh$")
      set(netns ON)
    endif()
  endforeach()
  cmake_language(EVAL CODE "${call})")
  if(ARGV0 STREQUAL "NAME")
    set(name "${ARGV1}")
  else()
    set(name "${ARGV0}")
  endif()
  if(netns)
    set_property(DIRECTORY APPEND PROPERTY MARVANE_NETNS_BY_COMMAND ${name})
  endif()
  marvane_label_tests_here()
endfunction()

# marvane_label_tests_here(): label the tests of the current folder at its
# end (once per folder).
function(marvane_label_tests_here)
  get_property(scheduled DIRECTORY PROPERTY MARVANE_LABELS_SCHEDULED)
  if(NOT scheduled)
    set_property(DIRECTORY PROPERTY MARVANE_LABELS_SCHEDULED ON)
    cmake_language(DEFER CALL marvane_label_directory_tests)
  endif()
endfunction()

# marvane_test_labels(name labels out): the labels to add to a test called
# name that has the labels given.
function(marvane_test_labels name labels out)
  set(add)
  set(netns OFF)
  set(slow OFF)
  get_property(by_command DIRECTORY PROPERTY MARVANE_NETNS_BY_COMMAND)
  if("netns" IN_LIST labels OR name IN_LIST by_command OR name IN_LIST MARVANE_NETNS_TESTS)
    set(netns ON)
    list(APPEND add netns)
  endif()
  if(name IN_LIST MARVANE_SLOW_TESTS)
    set(slow ON)
    list(APPEND add slow)
  endif()
  if(NOT netns AND NOT slow)
    list(APPEND add unit)
  endif()
  if(WIN32 AND CMAKE_CROSSCOMPILING)
    list(APPEND add wine)
  endif()
  list(REMOVE_ITEM add ${labels})
  set(${out} "${add}" PARENT_SCOPE)
endfunction()

function(marvane_label_directory_tests)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test ${tests})
    get_test_property(${test} DISABLED disabled)
    if(disabled)
      continue()  # run only through another test (e2e_power_suspend_test)
    endif()
    get_test_property(${test} LABELS labels)
    if(NOT labels)
      set(labels)
    endif()
    marvane_test_labels(${test} "${labels}" add)
    if(add)
      set_property(TEST ${test} APPEND PROPERTY LABELS ${add})
    endif()
  endforeach()
endfunction()
