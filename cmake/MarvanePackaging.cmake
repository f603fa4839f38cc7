# Installation and packages: `cmake --install` puts the module, its logging
# library, the header, portctl and (Linux) printer-sim under the prefix, with
# a CMake package (find_package(Marvane31 CONFIG)) and marvane31.pc for
# hosts; CPack makes a .deb on Linux and a .zip on Windows from the same tree.
include(CMakePackageConfigHelpers)

# Where the module file lies under the prefix; hosts that load it at run time
# read it from the package (Marvane31_MODULE, or the pkg-config variable
# `module`).
if(WIN32)
  set(MARVANE_MODULE_FILE ${CMAKE_INSTALL_BINDIR}/Marvane31.dll)
else()
  set(MARVANE_MODULE_FILE ${CMAKE_INSTALL_LIBDIR}/libMarvane31.so)
endif()
set(MARVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Marvane31)
set(MARVANE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(EXPORT Marvane31Targets NAMESPACE Marvane31:: DESTINATION ${MARVANE_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/Marvane31Config.cmake.in
  ${CMAKE_BINARY_DIR}/package/Marvane31Config.cmake
  INSTALL_DESTINATION ${MARVANE_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR MARVANE_MODULE_FILE)
# 3.x hosts keep working with any later 3.x module.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/Marvane31ConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/Marvane31Config.cmake
              ${CMAKE_BINARY_DIR}/package/Marvane31ConfigVersion.cmake
        DESTINATION ${MARVANE_CMAKE_DIR})

# The .pc file finds the prefix from its own folder, so that an unpacked
# package (or a copy of the prefix) works wherever it lies.
file(RELATIVE_PATH MARVANE_PC_TO_PREFIX /prefix/${MARVANE_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" MARVANE_PC_TO_PREFIX "${MARVANE_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/marvane31.pc.in ${CMAKE_BINARY_DIR}/package/marvane31.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/marvane31.pc DESTINATION ${MARVANE_PKGCONFIG_DIR})

# The control-protocol dissector where Wireshark loads Lua plugins: its
# global plugin folder on Linux (with the .deb, Debian's
# /usr/lib/<multiarch>/wireshark/plugins); on Windows a folder of the .zip,
# to be copied into %APPDATA%\Wireshark\plugins.
if(WIN32)
  set(MARVANE_WIRESHARK_PLUGIN_DIR "wireshark" CACHE STRING "Where veldo.lua is installed")
elseif(CMAKE_LIBRARY_ARCHITECTURE)
  set(MARVANE_WIRESHARK_PLUGIN_DIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}/wireshark/plugins"
    CACHE STRING "Where veldo.lua is installed")
else()
  set(MARVANE_WIRESHARK_PLUGIN_DIR "${CMAKE_INSTALL_LIBDIR}/wireshark/plugins" CACHE STRING "Where veldo.lua is installed")
endif()
install(FILES ${CMAKE_SOURCE_DIR}/tools/wireshark/veldo.lua DESTINATION ${MARVANE_WIRESHARK_PLUGIN_DIR})

set(CPACK_PACKAGE_NAME marvane31)
set(CPACK_PACKAGE_VENDOR "Marvane project")
set(CPACK_PACKAGE_CONTACT "Marvane project <marvane@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Port-communication module for networked printers, with its command-line host")
set(CPACK_PACKAGE_DESCRIPTION
  "The module a host loads to print to networked printers of the Rova and ZAZ families over IPv4 (raw TCP 9100, the control protocol on UDP 3289, SNMPv1), its logging library, the header for hosts, the command-line host portctl (which also finds the printers of both families on the local network: portctl discover), the CUPS backend marvane, the Wireshark dissector of the control protocol, the printer simulator printer-sim and the Python package marvane.")
set(CPACK_RESOURCE_FILE_README ${CMAKE_SOURCE_DIR}/README.md)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  # Dependencies from the shipped binaries themselves (libc, libstdc++, ...).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
