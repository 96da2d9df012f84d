# Installation as a C library: the CMake package (FLTIFFConfig.cmake with
# the exported targets) and a pkg-config file.  The targets, the header and
# the fltiff command install themselves where they are defined.
include(CMakePackageConfigHelpers)

set(FLTIFF_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/FLTIFF)
set(FLTIFF_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/fltiff)

install(EXPORT FLTIFFTargets NAMESPACE FLTIFF:: DESTINATION ${FLTIFF_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/FLTIFFConfig.cmake.in
  ${CMAKE_BINARY_DIR}/FLTIFFConfig.cmake
  INSTALL_DESTINATION ${FLTIFF_CMAKE_DIR}
  PATH_VARS FLTIFF_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/FLTIFFConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/FLTIFFConfig.cmake ${CMAKE_BINARY_DIR}/FLTIFFConfigVersion.cmake
  DESTINATION ${FLTIFF_CMAKE_DIR})

# The .pc file finds the prefix from its own place, so that an install with
# cmake --install --prefix elsewhere still describes itself rightly.
file(RELATIVE_PATH FLTIFF_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" FLTIFF_PC_TO_PREFIX "${FLTIFF_PC_TO_PREFIX}")
file(RELATIVE_PATH FLTIFF_PREFIX_TO_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH FLTIFF_PREFIX_TO_INCLUDEDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/fltiff.pc.in ${CMAKE_BINARY_DIR}/fltiff.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/fltiff.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
