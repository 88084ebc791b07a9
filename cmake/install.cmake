# The install: the two programs, the library and its header, a pkg-config
# file and a CMake package (find_package(morvane), target morvane::morvane),
# in the GNU folder layout under the prefix.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS morvane-train RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET morvane-tool)
  install(TARGETS morvane-tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS morvane EXPORT morvaneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(MORVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/morvane)
install(EXPORT morvaneTargets NAMESPACE morvane:: DESTINATION ${MORVANE_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/morvaneConfig.cmake.in
  ${CMAKE_BINARY_DIR}/morvaneConfig.cmake INSTALL_DESTINATION ${MORVANE_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/morvaneConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/morvaneConfig.cmake ${CMAKE_BINARY_DIR}/morvaneConfigVersion.cmake
  DESTINATION ${MORVANE_CMAKE_DIR})

# The pkg-config file finds the prefix from its own place, so it holds
# wherever `cmake --install --prefix` puts the tree.
set(MORVANE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH MORVANE_PKGCONFIG_TO_PREFIX /prefix/${MORVANE_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" MORVANE_PKGCONFIG_TO_PREFIX "${MORVANE_PKGCONFIG_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/morvane.pc.in ${CMAKE_BINARY_DIR}/morvane.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/morvane.pc DESTINATION ${MORVANE_PKGCONFIG_DIR})
