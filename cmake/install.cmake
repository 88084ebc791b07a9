# The install: the two programs (and the tool's modules), the library and
# its header, a pkg-config file and a CMake package (find_package(morvane),
# target morvane::morvane), in the GNU folder layout under the prefix.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS morvane-train RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET morvane-tool)
  install(TARGETS morvane-tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The tool's ONNX writer and HTTP server, where the tool looks for them (tools/CMakeLists.txt).
  install(TARGETS morvane-onnx LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/morvane)
  if(TARGET morvane-http)
    install(TARGETS morvane-http LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/morvane)
  endif()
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
# wherever `cmake --install --prefix` puts the tree. Its Libs carry an rpath
# to the installed library, so a program built with it starts without
# LD_LIBRARY_PATH under a prefix the dynamic loader does not search (the
# CMake package's consumers get the same from CMake's own build rpath).
set(MORVANE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH MORVANE_PKGCONFIG_TO_PREFIX /prefix/${MORVANE_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" MORVANE_PKGCONFIG_TO_PREFIX "${MORVANE_PKGCONFIG_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/morvane.pc.in ${CMAKE_BINARY_DIR}/morvane.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/morvane.pc DESTINATION ${MORVANE_PKGCONFIG_DIR})

# The Python package (python/morvane), beside the library it loads: the
# generated _installed.py holds the library's and morvane-tool's paths
# relative to the package's folder, so the installed package finds them
# wherever the prefix is, without an environment variable. It goes where the
# system's Python looks under the prefix (lib/python3.X/dist-packages on
# Debian, else site-packages); MORVANE_PYTHON_DIR, relative to the prefix,
# says otherwise.
# pip's route (doc/python.md) reads the package's version from its
# pyproject.toml: it must be the build's.
file(STRINGS ${CMAKE_SOURCE_DIR}/python/pyproject.toml python_version_line REGEX "^version = ")
if(NOT python_version_line MATCHES "^version = \"${PROJECT_VERSION}\"")
  message(FATAL_ERROR "python/pyproject.toml says ${python_version_line}; the build is ${PROJECT_VERSION}")
endif()
find_program(MORVANE_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT MORVANE_PYTHON)
  find_program(MORVANE_PYTHON NAMES python3)
endif()
set(MORVANE_PYTHON_DIR "" CACHE STRING "Folder of the installed Python package, relative to the prefix")
set(python_dir "${MORVANE_PYTHON_DIR}")
if(NOT python_dir)
  set(python_dir lib/python3/dist-packages)
  if(MORVANE_PYTHON)
    execute_process(
      COMMAND ${MORVANE_PYTHON} -c "import sys; print('lib/python%d.%d/%s' % (sys.version_info[0], sys.version_info[1], \
'dist-packages' if any(p.endswith('dist-packages') for p in sys.path) else 'site-packages'))"
      OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(status EQUAL 0 AND found)
      set(python_dir ${found})
    endif()
  endif()
endif()
file(RELATIVE_PATH MORVANE_PYTHON_TO_LIBRARY /prefix/${python_dir}/morvane
     /prefix/${CMAKE_INSTALL_LIBDIR}/libmorvane.so.${PROJECT_VERSION_MAJOR})
file(RELATIVE_PATH MORVANE_PYTHON_TO_TOOL /prefix/${python_dir}/morvane /prefix/${CMAKE_INSTALL_BINDIR}/morvane-tool)
file(WRITE ${CMAKE_BINARY_DIR}/python/_installed.py
     "# Written by cmake --install: where the library and the tool are, from this folder,\n"
     "# and the build's version.\n"
     "LIBRARY = \"${MORVANE_PYTHON_TO_LIBRARY}\"\n"
     "TOOL = \"${MORVANE_PYTHON_TO_TOOL}\"\n"
     "VERSION = \"${PROJECT_VERSION}\"\n")
install(DIRECTORY ${CMAKE_SOURCE_DIR}/python/morvane DESTINATION ${python_dir}
        FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
install(FILES ${CMAKE_BINARY_DIR}/python/_installed.py DESTINATION ${python_dir}/morvane)
# Debian's Python reads the user's site-packages (~/.local/lib/python3.X/
# site-packages) but not the dist-packages beside it: an install into the
# user's base (--prefix "$HOME/.local", or PYTHONUSERBASE) also leaves
# morvane.pth there, pointing at the package, so that `import morvane` works.
if(python_dir MATCHES "^(.*)/dist-packages$")
  set(user_site "${CMAKE_MATCH_1}/site-packages")
  file(WRITE ${CMAKE_BINARY_DIR}/python/morvane.pth "../dist-packages\n")
  install(CODE "
    set(user_base \"\$ENV{PYTHONUSERBASE}\")
    if(NOT user_base)
      set(user_base \"\$ENV{HOME}/.local\")
    endif()
    cmake_path(SET user_base NORMALIZE \"\${user_base}\")
    cmake_path(SET prefix NORMALIZE \"\${CMAKE_INSTALL_PREFIX}\")
    if(prefix STREQUAL user_base)
      file(INSTALL \"${CMAKE_BINARY_DIR}/python/morvane.pth\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${user_site}\")
    endif()
  ")
endif()
set(MORVANE_PYTHON_INSTALL_DIR ${python_dir})  # for the tests
