# Installs the headers, the two libraries and a CMake package, so that another
# project can find_package(QuorvFramework) and link QuorvFramework::framework.
set(QUORV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QuorvFramework)

foreach(subsystem core filesystem process verification)
  install(DIRECTORY ${subsystem}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${subsystem}
          FILES_MATCHING PATTERN "*.h" PATTERN "tools" EXCLUDE)
endforeach()

install(TARGETS framework verification EXPORT QuorvFrameworkTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT QuorvFrameworkTargets NAMESPACE QuorvFramework:: DESTINATION ${QUORV_CMAKE_DIR})

configure_package_config_file(cmake/QuorvFrameworkConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/QuorvFrameworkConfig.cmake
  INSTALL_DESTINATION ${QUORV_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/QuorvFrameworkConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/QuorvFrameworkConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/QuorvFrameworkConfigVersion.cmake
  cmake/BoringSSL.cmake
  DESTINATION ${QUORV_CMAKE_DIR})
