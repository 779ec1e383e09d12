# What `cmake --install` puts under the prefix: the library under its versioned name with its
# links, the headers, a CMake package (find_package(VelunorSftp) gives Velunor::sftp) and a
# pkg-config file. Both package files find the prefix from where they lie, so the tree works from
# any prefix given at install time and after it is moved.

set(VELUNOR_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VelunorSftp)
set(VELUNOR_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS velunor_sftp EXPORT VelunorSftpTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/velunor/sftp.h ${CMAKE_SOURCE_DIR}/include/velunor/sftp.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velunor)

install(EXPORT VelunorSftpTargets NAMESPACE Velunor:: DESTINATION ${VELUNOR_CMAKE_PACKAGE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/VelunorSftpConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/VelunorSftpConfig.cmake
  INSTALL_DESTINATION ${VELUNOR_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/VelunorSftpConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/VelunorSftpConfig.cmake
  ${CMAKE_BINARY_DIR}/package/VelunorSftpConfigVersion.cmake
  DESTINATION ${VELUNOR_CMAKE_PACKAGE_DIR})

# pkg-config: the prefix is reached from the file's own directory by as many ".." as the
# directory has parts below the prefix. An absolute directory given at configure time cannot be
# made relative; then the configured paths are written as they are.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VELUNOR_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(VELUNOR_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(VELUNOR_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  string(REGEX REPLACE "[^/]+" ".." up "${VELUNOR_PKGCONFIG_DIR}")
  set(VELUNOR_PC_PREFIX "\${pcfiledir}/${up}")
  set(VELUNOR_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(VELUNOR_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/velunor-sftp.pc.in ${CMAKE_BINARY_DIR}/package/velunor-sftp.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/velunor-sftp.pc DESTINATION ${VELUNOR_PKGCONFIG_DIR})
