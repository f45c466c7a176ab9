# cmake --install: the library with its SONAME, the header, pkg-config and CMake package files,
# the command-line tool (when it is built) and the Python package.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS lumiscope EXPORT lumiscopeTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/lumiscope.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The Python package goes where the interpreter that will import it looks for the packages of
# the install prefix (cmake/python_site_dir.py asks it): with Debian's python3 that is
# lib/python3.X/dist-packages under /usr/local, lib/python3/dist-packages under /usr, and
# lib/python3.X/site-packages under a prefix it does not search (PYTHONPATH then names it).
# Empty: ask the interpreter for CMAKE_INSTALL_PREFIX, the prefix configured.
set(LUMISCOPE_PYTHON /usr/bin/python3 CACHE FILEPATH
    "The Python interpreter the installed package is for (Debian's python3)")
# A build directory configured before kept the old fixed default in its cache: it is asked again.
get_property(lumiscope_python_help CACHE LUMISCOPE_INSTALL_PYTHONDIR PROPERTY HELPSTRING)
if(LUMISCOPE_INSTALL_PYTHONDIR STREQUAL "lib/python3/dist-packages" AND lumiscope_python_help
   STREQUAL "Where cmake --install puts the Python package lumiscope, relative to the prefix")
  unset(LUMISCOPE_INSTALL_PYTHONDIR CACHE)
endif()
set(LUMISCOPE_INSTALL_PYTHONDIR "" CACHE STRING
    "Where cmake --install puts the Python package lumiscope, relative to the prefix (empty: where LUMISCOPE_PYTHON looks for the prefix's packages)")
set(lumiscope_python_dir "${LUMISCOPE_INSTALL_PYTHONDIR}")
if(lumiscope_python_dir STREQUAL "")
  execute_process(
    COMMAND ${LUMISCOPE_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/python_site_dir.py ${CMAKE_INSTALL_PREFIX}
    OUTPUT_VARIABLE lumiscope_python_dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR lumiscope_python_dir STREQUAL "")
    message(FATAL_ERROR "${LUMISCOPE_PYTHON} cannot say where the packages of "
      "${CMAKE_INSTALL_PREFIX} go: set LUMISCOPE_PYTHON or LUMISCOPE_INSTALL_PYTHONDIR")
  endif()
  message(STATUS "lumiscope: the Python package installs in ${CMAKE_INSTALL_PREFIX}/${lumiscope_python_dir}")
endif()

# The licence beside the documentation of the prefix (share/doc/lumiscope).
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The tool finds the library relative to itself, wherever the prefix is.
if(TARGET lumiscope_cli)
  file(RELATIVE_PATH lumiscope_bin_to_lib
    ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(lumiscope_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${lumiscope_bin_to_lib}")
  # lumiscope batch runs the installed Python package (lumiscope_python_dir, below).
  file(RELATIVE_PATH lumiscope_bin_to_python ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
    ${CMAKE_INSTALL_PREFIX}/${lumiscope_python_dir})
  target_compile_definitions(lumiscope_cli PRIVATE
    LUMISCOPE_INSTALLED_PYTHON_DIR="${lumiscope_bin_to_python}")
  install(TARGETS lumiscope_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# pkg-config: paths relative to the .pc file, so that any --prefix given at install time works.
file(RELATIVE_PATH lumiscope_pc_to_prefix
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" lumiscope_pc_to_prefix "${lumiscope_pc_to_prefix}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/lumiscope.pc.in ${PROJECT_BINARY_DIR}/lumiscope.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/lumiscope.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# find_package(lumiscope) with the target lumiscope::lumiscope.
set(lumiscope_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/lumiscope)
install(EXPORT lumiscopeTargets NAMESPACE lumiscope:: DESTINATION ${lumiscope_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/lumiscopeConfig.cmake.in
  ${PROJECT_BINARY_DIR}/lumiscopeConfig.cmake INSTALL_DESTINATION ${lumiscope_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/lumiscopeConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/lumiscopeConfig.cmake ${PROJECT_BINARY_DIR}/lumiscopeConfigVersion.cmake
  DESTINATION ${lumiscope_cmake_dir})

# The Python binding, where LUMISCOPE_PYTHON finds it (above). The
# installed package finds the installed library through the relative path in _installed.py, so
# that any --prefix given at install time works.
file(RELATIVE_PATH lumiscope_python_to_lib
  ${CMAKE_INSTALL_PREFIX}/${lumiscope_python_dir}/lumiscope
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH lumiscope_python_to_bin
  ${CMAKE_INSTALL_PREFIX}/${lumiscope_python_dir}/lumiscope
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR})
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/python/_installed.py CONTENT
  "# Written by cmake --install: where the library and the tool are, relative to this package.\nLIBRARY_DIR = \"@lumiscope_python_to_lib@\"\nBIN_DIR = \"@lumiscope_python_to_bin@\"\n"
  @ONLY)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/lumiscope/
  DESTINATION ${lumiscope_python_dir}/lumiscope
  FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
install(FILES ${PROJECT_BINARY_DIR}/python/_installed.py
  DESTINATION ${lumiscope_python_dir}/lumiscope)
