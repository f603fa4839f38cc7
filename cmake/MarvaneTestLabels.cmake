# CTest labels, given to every test from what it is, so that a run can pick
# a kind (`ctest --preset default -L unit`, `-L netns`, `-LE slow`):
#   netns  runs inside a network namespace that the run makes
#          (scripts/netns-run.sh, scripts/wine-netns-run.sh); skipped where
#          none can be made
#   slow   takes long (measured: tens of seconds or more in some preset);
#          also netns where it runs in one
#   unit   neither: quick, needs nothing but the build
#   wine   a program of the Windows build, run under Wine (every test of the
#          mingw preset, beside one of the labels above)
# Labels that a test sets itself (such as fuzz) are kept.
#
# The namespace helpers (printer_sim_add_netns_test,
# marvane_add_netns_wine_test) label their tests netns themselves; the lists
# below name only what a test's registration does not tell.

# Registered with add_test, yet their command runs a namespace script.
set(MARVANE_NETNS_TESTS
  printer_sim_test                       # netns-run.sh --or-direct: a namespace where one can be made
  python_package                         # the skip that stands in for the namespace test
  wine_netns_guard_stops_outside_server)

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

# marvane_label_tests_here(): label the tests of the current directory at
# its end, after its own set_tests_properties calls. The test helpers call
# it; tests/CMakeLists.txt labels the folders that use none of them.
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
  if("netns" IN_LIST labels OR name IN_LIST MARVANE_NETNS_TESTS)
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

# marvane_label_other_folders(dir): for every folder under dir whose tests
# were not labelled by a helper (tests registered with add_test alone), one
# label set for the whole folder, as a directory label. A folder whose tests
# need different labels calls marvane_label_tests_here() itself.
function(marvane_label_other_folders dir)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    marvane_label_other_folders(${sub})
  endforeach()
  get_property(scheduled DIRECTORY ${dir} PROPERTY MARVANE_LABELS_SCHEDULED)
  get_property(tests DIRECTORY ${dir} PROPERTY TESTS)
  if(scheduled OR NOT tests)
    return()
  endif()
  set(folder_labels)
  set(first ON)
  foreach(test ${tests})
    marvane_test_labels(${test} "" add)
    if(first)
      set(folder_labels "${add}")
      set(first OFF)
    elseif(NOT add STREQUAL folder_labels)
      message(WARNING "${dir}: its tests need different labels (${folder_labels} for some, ${add} for ${test}); "
                      "they stay unlabelled until the folder calls marvane_label_tests_here()")
      return()
    endif()
  endforeach()
  set_property(DIRECTORY ${dir} APPEND PROPERTY LABELS ${folder_labels})
endfunction()
