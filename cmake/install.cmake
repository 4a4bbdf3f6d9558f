# Install rules: the static library, the public headers (include/api only), a pkg-config file and a CMake
# package. A test build carries test-only hooks, so it installs nothing.
if(VELMO_TESTING)
  return()
endif()

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(NUVIK_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/nuvik_sdk)
set(NUVIK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/nuvik_sdk)

install(FILES $<TARGET_FILE:nuvik_sdk> DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/api/ DESTINATION ${NUVIK_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

# A C application links a static C++ library: it needs the C++ runtime and libm after it. Debian's Mbed TLS 2.28
# ships no pkg-config file, so its libraries are named directly.
set(NUVIK_PC_REQUIRES_PRIVATE "opus libcjson libprotobuf-c zlib spandsp")
set(NUVIK_PC_LIBS_PRIVATE "-lmbedtls -lmbedx509 -lmbedcrypto -pthread -lstdc++ -lm")
# The pkg-config file finds the prefix relative to itself, so the installed tree can move.
file(RELATIVE_PATH NUVIK_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" NUVIK_PC_TO_PREFIX "${NUVIK_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/nuvik_sdk.pc.in ${CMAKE_BINARY_DIR}/nuvik_sdk.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/nuvik_sdk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/nuvik_sdkConfig.cmake.in
  ${CMAKE_BINARY_DIR}/nuvik_sdkConfig.cmake
  INSTALL_DESTINATION ${NUVIK_INSTALL_CMAKEDIR}
  PATH_VARS NUVIK_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/nuvik_sdkConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/nuvik_sdkConfig.cmake ${CMAKE_BINARY_DIR}/nuvik_sdkConfigVersion.cmake
  DESTINATION ${NUVIK_INSTALL_CMAKEDIR})
