# Install rules, CMake package config and pkg-config file for orvel_api.
include(CMakePackageConfigHelpers)

install(TARGETS orvel_api EXPORT orvel_apiTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvel)
install(EXPORT orvel_apiTargets NAMESPACE orvel::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orvel_api)

configure_package_config_file(cmake/orvel_apiConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/orvel_apiConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orvel_api)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/orvel_apiConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/orvel_apiConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/orvel_apiConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orvel_api)

# The pkg-config file finds the prefix from its own place, so a copy
# installed with `cmake --install --prefix P` points into P.
set(ORVEL_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  file(RELATIVE_PATH pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  set(ORVEL_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
endif()
configure_file(cmake/orvel_api.pc.in ${CMAKE_CURRENT_BINARY_DIR}/orvel_api.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orvel_api.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The udev rules that let the user at the desk open the instrument (Linux).
# udev reads /usr/lib/udev/rules.d (the place for the prefix /usr) and
# /etc/udev/rules.d, not /usr/local: with another prefix the file is copied
# to /etc/udev/rules.d by hand (README, Real hardware), or this is set to it.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(ORVEL_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING
    "Where cmake --install puts 60-orvel.rules (a relative path is below the prefix)")
  install(FILES udev/60-orvel.rules DESTINATION ${ORVEL_UDEV_RULES_DIR})
endif()
