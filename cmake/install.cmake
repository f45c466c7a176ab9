# cmake --install: the library with its SONAME, the header, pkg-config and CMake package files,
# the command-line tool (when it is built) and the Python package.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS lumiscope EXPORT lumiscopeTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/lumiscope.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(LUMISCOPE_INSTALL_PYTHONDIR "lib/python3/dist-packages" CACHE STRING
    "Where cmake --install puts the Python package lumiscope, relative to the prefix")

# The tool finds the library relative to itself, wherever the prefix is.
if(TARGET lumiscope_cli)
  file(RELATIVE_PATH lumiscope_bin_to_lib
    ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(lumiscope_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${lumiscope_bin_to_lib}")
  # lumiscope batch runs the installed Python package (LUMISCOPE_INSTALL_PYTHONDIR, below).
  file(RELATIVE_PATH lumiscope_bin_to_python ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
    ${CMAKE_INSTALL_PREFIX}/${LUMISCOPE_INSTALL_PYTHONDIR})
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

# The Python binding, where the prefix's python3 finds it (Debian's layout by default). The
# installed package finds the installed library through the relative path in _installed.py, so
# that any --prefix given at install time works.
file(RELATIVE_PATH lumiscope_python_to_lib
  ${CMAKE_INSTALL_PREFIX}/${LUMISCOPE_INSTALL_PYTHONDIR}/lumiscope
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH lumiscope_python_to_bin
  ${CMAKE_INSTALL_PREFIX}/${LUMISCOPE_INSTALL_PYTHONDIR}/lumiscope
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR})
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/python/_installed.py CONTENT
  "# Written by cmake --install: where the library and the tool are, relative to this package.\nLIBRARY_DIR = \"@lumiscope_python_to_lib@\"\nBIN_DIR = \"@lumiscope_python_to_bin@\"\n"
  @ONLY)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/lumiscope/
  DESTINATION ${LUMISCOPE_INSTALL_PYTHONDIR}/lumiscope
  FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
install(FILES ${PROJECT_BINARY_DIR}/python/_installed.py
  DESTINATION ${LUMISCOPE_INSTALL_PYTHONDIR}/lumiscope)
