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
  ${CMAKE_SOURCE_DIR}/tools/pos/pos_line_common.cpp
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
  ${CMAKE_SOURCE_DIR}/tools/authorizer/answer_files.cpp
  ${CMAKE_SOURCE_DIR}/tools/authorizer/authorizer_main.cpp
  ${CMAKE_SOURCE_DIR}/tools/authorizer/authorizer_options.cpp
  ${CMAKE_SOURCE_DIR}/tools/authorizer/request_watch.cpp
  ${CMAKE_SOURCE_DIR}/tools/authorizer/request_watch_common.cpp)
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
# systemd units and the script they start a lane with, the udev rule (inert
# until a port is named in it) and the example settings under /etc/velmorad.
# debian/ builds the package from this (dpkg-buildpackage; make package).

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
add_custom_target(velmorad_gzipped ALL DEPENDS ${VELMORAD_GZIPPED})

# The package's version is the program's with a Debian revision.
file(STRINGS ${CMAKE_SOURCE_DIR}/debian/changelog VELMORAD_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT VELMORAD_CHANGELOG_TOP MATCHES "^velmorad \\(${PROJECT_VERSION}-[0-9][^)]*\\) ")
  message(FATAL_ERROR "debian/changelog: the newest entry is not for ${PROJECT_VERSION}: "
                      "${VELMORAD_CHANGELOG_TOP}")
endif()

# journalctl -x explains each event of a lane from this catalog.
install(FILES ${CMAKE_SOURCE_DIR}/contrib/velmorad.catalog DESTINATION lib/systemd/catalog)

# /etc/velmorad even under the prefix /usr (GNUInstallDirs' rule); the package
# makes it a conffile, so that an upgrade never takes a technician's edits.
install(FILES ${CMAKE_SOURCE_DIR}/contrib/VELMORAD.SET.example
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/velmorad)
install(FILES ${CMAKE_SOURCE_DIR}/contrib/60-velmorad.rules DESTINATION lib/udev/rules.d)

# The units and the lane script name the programs as the package installs them
# (/usr/bin/velmorad, /usr/lib/velmorad/velmorad-lane); an installation under
# another prefix gets its own paths. The prefix is known only when installing,
# hence the install-time copy.
set(VELMORAD_PREFIXED velmorad@.service velmorad-headless@.service velmorad-lane)
install(CODE "
  foreach(name ${VELMORAD_PREFIXED})
    file(READ \"${CMAKE_SOURCE_DIR}/contrib/\${name}\" text)
    string(REPLACE \"/usr/bin/\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\" text \"\${text}\")
    string(REPLACE \"/usr/lib/velmorad/\" \"\${CMAKE_INSTALL_PREFIX}/lib/velmorad/\" text \"\${text}\")
    file(WRITE \"${CMAKE_BINARY_DIR}/prefixed/\${name}\" \"\${text}\")
  endforeach()
  foreach(unit velmorad@.service velmorad-headless@.service)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
         FILES \"${CMAKE_BINARY_DIR}/prefixed/\${unit}\")
  endforeach()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/velmorad\" TYPE PROGRAM
       FILES \"${CMAKE_BINARY_DIR}/prefixed/velmorad-lane\")
")
