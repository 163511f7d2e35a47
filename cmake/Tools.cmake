# The two stand-ins (POS and authorizer), installation and the Debian package.

# What both stand-ins do alike: options, logs and the request line's quoted
# fields; the clock and the stop signals are the bridge's own.
add_library(velmorad_tools_common STATIC
  ${CMAKE_SOURCE_DIR}/tools/common/log.cpp
  ${CMAKE_SOURCE_DIR}/tools/common/options.cpp
  ${CMAKE_SOURCE_DIR}/tools/common/request_fields.cpp)
target_include_directories(velmorad_tools_common PUBLIC ${CMAKE_SOURCE_DIR}/tools)
target_link_libraries(velmorad_tools_common PUBLIC velmorad_lib)

add_executable(velmorad-pos
  ${CMAKE_SOURCE_DIR}/tools/pos/pos_line.cpp
  ${CMAKE_SOURCE_DIR}/tools/pos/pos_main.cpp
  ${CMAKE_SOURCE_DIR}/tools/pos/pos_options.cpp
  ${CMAKE_SOURCE_DIR}/tools/pos/pos_request.cpp
  ${CMAKE_SOURCE_DIR}/tools/pos/pty_link.cpp
  ${CMAKE_SOURCE_DIR}/tools/pos/transaction.cpp)
# The POS stand-in opens a real device with the bridge's own port layer, so that
# both ends of a cable run the same termios settings.
target_link_libraries(velmorad-pos PRIVATE velmorad_tools_common velmorad_lib util)

add_executable(velmorad-authorizer
  ${CMAKE_SOURCE_DIR}/tools/authorizer/answer.cpp
  ${CMAKE_SOURCE_DIR}/tools/authorizer/authorizer_main.cpp
  ${CMAKE_SOURCE_DIR}/tools/authorizer/authorizer_options.cpp
  ${CMAKE_SOURCE_DIR}/tools/authorizer/request_watch.cpp)
target_link_libraries(velmorad-authorizer PRIVATE velmorad_tools_common)

# The tools' tests run both stand-ins: build them first. The test target is made
# after this file is read, so the dependency is added at the end of the directory.
function(velmorad_tools_test_dependencies)
  if(TARGET velmorad_tools_tests)
    add_dependencies(velmorad_tools_tests velmorad-pos velmorad-authorizer)
  endif()
endfunction()
if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.19)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL velmorad_tools_test_dependencies)
else()
  add_dependencies(velmorad velmorad-pos velmorad-authorizer)
endif()

# ---------------------------------------------------------------------------
# Installation: the programs in bin/, the bridge's man page in section 1, the
# example settings file and service unit under share/doc/velmorad/.

include(GNUInstallDirs)

install(TARGETS velmorad velmorad-pos velmorad-authorizer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(VELMORAD_MAN_PAGE ${CMAKE_SOURCE_DIR}/docs/velmorad.1)
find_program(VELMORAD_GZIP gzip)
if(VELMORAD_GZIP)
  # Compressed as Debian ships man pages; -n keeps the archive free of time stamps.
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/velmorad.1.gz
                     COMMAND ${VELMORAD_GZIP} -9 -n -c ${VELMORAD_MAN_PAGE} > ${CMAKE_BINARY_DIR}/velmorad.1.gz
                     DEPENDS ${VELMORAD_MAN_PAGE}
                     COMMENT "Compressing the man page" VERBATIM)
  add_custom_target(velmorad_man_page ALL DEPENDS ${CMAKE_BINARY_DIR}/velmorad.1.gz)
  install(FILES ${CMAKE_BINARY_DIR}/velmorad.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES ${VELMORAD_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

install(FILES ${CMAKE_SOURCE_DIR}/contrib/VELMORAD.SET.example DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/contrib/velmorad@.service DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# ---------------------------------------------------------------------------
# Debian package: make package (cpack -G DEB in the build directory).

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmorad)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Velmorad")
set(CPACK_PACKAGE_CONTACT "Velmorad maintainers <maintainers@velmorad.example>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Velmorad maintainers <maintainers@velmorad.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serial bridge between a POS terminal and a file-based card authorizer")
set(CPACK_PACKAGE_DESCRIPTION
    "velmorad connects a point-of-sale terminal on a serial line to a card-authorization\n"
    "program that works through request and answer files in a shared directory. It\n"
    "shows the current and the last transaction on a text-mode status screen.\n"
    "The package also holds velmorad-pos and velmorad-authorizer, stand-ins for the\n"
    "two ends, for trying the bridge without the real ones.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "systemd")
find_program(VELMORAD_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VELMORAD_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libncursesw6, libtinfo6")
endif()
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)
