# The layer checker against small source trees: the loops the layout makes
# on purpose pass, and each tree that breaks one rule fails with exactly one
# line, which names the file, the line and the include.
#
#   cmake -DCHECKER=cmake/check_layers.cmake -DWORK=<scratch folder> -P layer_cases.cmake
cmake_minimum_required(VERSION 3.25)

set(failures)

# layer_case(name PASSES|FAILS "expected line" FILE path text [FILE path text ...])
# Writes the files (paths from the tree's root) and runs the checker on it.
function(layer_case name outcome)
  if(outcome STREQUAL "PASSES")
    set(expected "")
    set(rest ${ARGN})
  else()
    list(GET ARGN 0 expected)
    list(SUBLIST ARGN 1 -1 rest)
  endif()
  set(root ${WORK}/${name})
  file(REMOVE_RECURSE ${root})
  while(rest)
    list(POP_FRONT rest keyword path text)
    file(WRITE ${root}/${path} "${text}\n")
  endwhile()
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${root} -P ${CHECKER}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(problem "")
  if(outcome STREQUAL "PASSES")
    if(NOT rc EQUAL 0)
      set(problem "refused a sound tree:\n${out}")
    endif()
  elseif(rc EQUAL 0)
    set(problem "passed, expected: ${expected}")
  else()
    # The checker wraps long messages; compare with the line breaks taken out.
    string(REGEX REPLACE "[ \n]+" " " flat "${out}")
    string(FIND "${flat}" "${expected}" at)
    string(FIND "${flat}" "layers: 1 against the table" one)
    if(at EQUAL -1 OR one EQUAL -1)
      set(problem "expected exactly: ${expected}\n${out}")
    endif()
  endif()
  if(problem)
    set(failures "${failures}\n${name}: ${problem}" PARENT_SCOPE)
  endif()
endfunction()

# The loops of the layout: the bundle owns the SNMP channel, which derives
# from the UDP channel; channels and models use the port's vocabulary; the
# port claims its address in the registry, which creates ports.
layer_case(folder_loops_of_the_layout PASSES
  FILE src/net/ethernet_udp.h [=[#include "port/communicate_event.h"]=]
  FILE src/snmp/ethernet_snmp.h [=[#include "net/ethernet_udp.h"]=]
  FILE src/net/communicate_ethernet.cpp [=[#include "snmp/ethernet_snmp.h"
#include "port/open_params.h"]=]
  FILE src/device/rova_device.cpp [=[#include "port/property.h"
#include "net/communicate_ethernet.h"
#include <cstring>]=]
  FILE src/port/communicate_event.h [=[#include <cstdint>]=]
  FILE src/port/property.h [=[#include "base/lock_enter.h"
#include "marvane/marvane.h"]=]
  FILE src/port/ethernet_port.cpp [=[#include "module/instance_manager.h"]=]
  FILE src/module/instance_manager.cpp [=[#include "port/ethernet_port.h"]=]
  FILE src/platform/posix/socket.cpp [=[#include <sys/socket.h>
#include "platform/socket.h"]=]
  FILE tools/printer-sim/printer.h [=[#include "platform/socket.h"
#include "snmp.h"]=])

layer_case(channel_reaches_the_port FAILS [=[src/net/ethernet_tcp.cpp:2: net may not include "port/ethernet_port.h"]=]
  FILE src/net/ethernet_tcp.cpp [=[#include "net/ethernet_tcp.h"
#include "port/ethernet_port.h"]=]
  FILE src/net/ethernet_tcp.h [=[#include "base/event.h"]=])

layer_case(model_reaches_the_registry FAILS [=[src/device/ijp_device.cpp:1: device may not include "module/instance_manager.h"]=]
  FILE src/device/ijp_device.cpp [=[#include "module/instance_manager.h"]=])

layer_case(vocabulary_header_reaches_up FAILS [=[src/port/property.h:1: port/property.h may not include "log/log_wrapper.h"]=]
  FILE src/port/property.h [=[#include "log/log_wrapper.h"]=])

layer_case(registry_header_includes_the_port FAILS
  [=[src/module/instance_manager.h:1: module/instance_manager.h may not include "port/ethernet_port.h"]=]
  FILE src/module/instance_manager.h [=[#include "port/ethernet_port.h"]=])

layer_case(files_include_each_other FAILS
  [=[include cycle: net/ethernet_udp.h -> snmp/ethernet_snmp.h -> net/ethernet_udp.h]=]
  FILE src/net/ethernet_udp.h [=[#include "snmp/ethernet_snmp.h"]=]
  FILE src/snmp/ethernet_snmp.h [=[#include "net/ethernet_udp.h"]=])

layer_case(platform_half_outside_platform FAILS [=[src/base/event.cpp:1: base may not include "platform/posix/wait.h"]=]
  FILE src/base/event.cpp [=[#include "platform/posix/wait.h"]=])

layer_case(system_header_outside_platform FAILS [=[src/net/ethernet_tcp.cpp:3: system header <sys/ioctl.h> outside platform/]=]
  FILE src/net/ethernet_tcp.cpp [=[#include <atomic>

#include <sys/ioctl.h>]=])

layer_case(system_test_outside_platform FAILS [=[src/device/ijp_device.cpp:2: tests _WIN32 outside platform/]=]
  FILE src/device/ijp_device.cpp [=[// Local addresses differ on _WIN32 and elsewhere.
#if defined(_WIN32)
#endif]=]
  FILE src/platform/types.h [=[#if defined(_WIN32)
#endif]=])

layer_case(include_without_its_folder FAILS [=[src/base/thread.cpp:1: "thread.h" names no folder]=]
  FILE src/base/thread.cpp [=[#include "thread.h"]=])

layer_case(folder_outside_the_table FAILS [=[src/util/strings.cpp: 'util' is not a layer of the table]=]
  FILE src/util/strings.cpp [=[#include "base/event.h"]=])

layer_case(simulator_borrows_the_codec FAILS [=[tools/printer-sim/snmp.cpp:1: tools/printer-sim may not include "snmp/snmp_codec.h"]=]
  FILE tools/printer-sim/snmp.cpp [=[#include "snmp/snmp_codec.h"]=])

layer_case(host_reaches_past_the_public_header FAILS [=[tools/portctl/main.cpp:2: tools/portctl may not include "port/property.h"]=]
  FILE tools/portctl/main.cpp [=[#include "marvane/marvane.h"
#include "port/property.h"]=])

if(failures)
  message(FATAL_ERROR "layer checker cases failed:${failures}")
endif()
