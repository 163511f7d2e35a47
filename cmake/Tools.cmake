# The two stand-ins (POS and authorizer), installation and the Debian package.

# What both stand-ins do alike: options, logs and the request line's quoted
# fields; the clock and the stop signals are the bridge's own.
add_library(velmorad_tools_common STATIC
  ${CMAKE_SOURCE_DIR}/tools/common/log.cpp
  ${CMAKE_SOURCE_DIR}/tools/common/options.cpp
  ${CMAKE_SOURCE_DIR}/tools/common/request_fields.cpp)
target_include_directories(velmorad_tools_common PUBLIC ${CMAKE_SOURCE_DIR}/tools)
target_compile_definitions(velmorad_tools_common PRIVATE VELMORAD_TOOLS_VERSION="${PROJECT_VERSION}")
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
# Installation: the programs in bin/, their man pages in section 1, the two
# systemd units, the example settings file, the copyright file and the Debian
# changelog under share/doc/velmorad/.

include(GNUInstallDirs)

install(TARGETS velmorad velmorad-pos velmorad-authorizer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# All relocations done at start, so that the whole offset table can be read-only.
foreach(program velmorad velmorad-pos velmorad-authorizer)
  target_link_options(${program} PRIVATE LINKER:-z,now)
endforeach()

# Compressed as Debian ships them; -n keeps the archives free of time stamps and
# names, so that two builds give the same package.
find_program(VELMORAD_GZIP gzip)
set(VELMORAD_GZIPPED)
function(velmorad_install_gzipped source name destination)
  if(VELMORAD_GZIP)
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/gz/${name}.gz
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gz
                       COMMAND ${VELMORAD_GZIP} -9 -n -c ${source} > ${CMAKE_BINARY_DIR}/gz/${name}.gz
                       DEPENDS ${source}
                       COMMENT "Compressing ${name}" VERBATIM)
    install(FILES ${CMAKE_BINARY_DIR}/gz/${name}.gz DESTINATION ${destination})
    set(VELMORAD_GZIPPED ${VELMORAD_GZIPPED} ${CMAKE_BINARY_DIR}/gz/${name}.gz PARENT_SCOPE)
  else()
    install(FILES ${source} DESTINATION ${destination} RENAME ${name})
  endif()
endfunction()

foreach(program velmorad velmorad-pos velmorad-authorizer)
  velmorad_install_gzipped(${CMAKE_SOURCE_DIR}/docs/${program}.1 ${program}.1 ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

set(VELMORAD_DEBIAN_DIR ${CMAKE_SOURCE_DIR}/packaging/debian)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(VELMORAD_DEBIAN_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
# The changelog's newest entry names the version being packaged.
file(STRINGS ${VELMORAD_DEBIAN_DIR}/changelog VELMORAD_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT VELMORAD_CHANGELOG_TOP MATCHES "^velmorad \\(${VELMORAD_DEBIAN_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: the newest entry is not for ${VELMORAD_DEBIAN_VERSION}: "
                      "${VELMORAD_CHANGELOG_TOP}")
endif()
velmorad_install_gzipped(${VELMORAD_DEBIAN_DIR}/changelog changelog.Debian ${CMAKE_INSTALL_DOCDIR})
add_custom_target(velmorad_gzipped ALL DEPENDS ${VELMORAD_GZIPPED})

install(FILES ${VELMORAD_DEBIAN_DIR}/copyright ${CMAKE_SOURCE_DIR}/contrib/VELMORAD.SET.example
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${VELMORAD_DEBIAN_DIR}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME velmorad)

# journalctl -x explains each event of a lane from this catalog.
install(FILES ${CMAKE_SOURCE_DIR}/contrib/velmorad.catalog DESTINATION lib/systemd/catalog)

# The units name the program as the package installs it, /usr/bin/velmorad; an
# installation under another prefix gets its own path in ExecStart=. The
# prefix is known only when installing (cpack installs under /usr whatever the
# build was configured with), hence the install-time copy.
set(VELMORAD_UNITS velmorad@.service velmorad-headless@.service)
install(CODE "
  foreach(unit ${VELMORAD_UNITS})
    file(READ \"${CMAKE_SOURCE_DIR}/contrib/\${unit}\" text)
    string(REPLACE \"ExecStart=/usr/bin/\" \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\" text \"\${text}\")
    file(WRITE \"${CMAKE_BINARY_DIR}/units/\${unit}\" \"\${text}\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
         FILES \"${CMAKE_BINARY_DIR}/units/\${unit}\")
  endforeach()
")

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
    "velmorad connects a point-of-sale terminal on a serial line to a\n"
    "card-authorization program that works through request and answer files in\n"
    "a shared directory. It shows the current and the last transaction on a\n"
    "text-mode status screen, or runs headless with the journal as its output.\n"
    "The package makes the system user velmorad and installs two systemd units,\n"
    "not enabled, for a lane on a virtual console and for a headless lane. It\n"
    "also holds velmorad-pos and velmorad-authorizer, stand-ins for the two\n"
    "ends, for trying the bridge without the real ones.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${VELMORAD_DEBIAN_DIR}/postinst ${VELMORAD_DEBIAN_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# postinst makes the user with adduser; dpkg-shlibdeps adds the libraries.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
find_program(VELMORAD_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VELMORAD_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libc6, libstdc++6, libncursesw6, libtinfo6")
  if(SYSTEMD_FOUND)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libsystemd0")
  endif()
endif()
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)
