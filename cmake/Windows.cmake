# The Windows build as far as it goes today: the part of the library that uses
# nothing of the POSIX edges, cross-built with mingw-w64 as a static library,
# and the unit tests of that part, run under Wine by ctest (`make windows
# test-windows`). Of the edges, the serial port has its Win32 implementation;
# the others (the directory watch and looks, the lock, the renderer, the wait,
# signals, the journal, the service manager) are not here yet: each gets a Win32
# implementation behind its header.

# The files that compile for Windows as they are. mingw-w64 brings the POSIX
# pieces they use (clock_gettime, localtime_r) once _POSIX_C_SOURCE asks for them.
set(VELMORAD_PORTABLE_SOURCES
  base/clock.cpp base/keys.cpp base/settings.cpp
  link/framing.cpp link/protocol.cpp link/port_common.cpp
  exchange/paths.cpp
  console/cells.cpp console/cp437.cpp console/palette.cpp console/status_screen.cpp
  bridge/check.cpp bridge/executor.cpp bridge/options.cpp bridge/port_recovery.cpp bridge/transaction.cpp)
# The edges that have their Win32 implementation already.
set(VELMORAD_WIN32_SOURCES link/port_win32.cpp link/port_io_win32.cpp)
list(TRANSFORM VELMORAD_PORTABLE_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/src/)
list(TRANSFORM VELMORAD_WIN32_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/src/)
add_library(velmorad_lib STATIC ${VELMORAD_PORTABLE_SOURCES} ${VELMORAD_WIN32_SOURCES})
# src/link/win32/ holds the Windows part of the port's record (port_platform.h).
target_include_directories(velmorad_lib PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/link/win32)
target_compile_definitions(velmorad_lib PUBLIC _POSIX_C_SOURCE=200809L)
target_compile_definitions(velmorad_lib PRIVATE VELMORAD_VERSION="${PROJECT_VERSION}")

# The programs carry their C++ runtime and the thread library inside, so that
# they run from any folder, under Wine or on the PC, with no DLLs beside them.
add_link_options(-static)

if(NOT VELMORAD_TESTS)
  return()
endif()

# GoogleTest from Debian's sources, built here with the same compiler.
set(VELMORAD_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources to cross-build")
if(NOT EXISTS ${VELMORAD_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
  if(VELMORAD_REQUIRE_TESTS)
    message(FATAL_ERROR "GoogleTest sources were not found in ${VELMORAD_GOOGLETEST_SOURCE_DIR}. "
                        "On Debian: sudo apt-get install googletest")
  endif()
  message(WARNING "GoogleTest sources were not found in ${VELMORAD_GOOGLETEST_SOURCE_DIR}: the tests are not built. "
                  "On Debian: sudo apt-get install googletest")
  return()
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
# GoogleTest is built with its own warnings, not ours: -Werror must not stop
# the build on a warning in code that is not ours.
get_directory_property(velmorad_compile_options COMPILE_OPTIONS)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
add_subdirectory(${VELMORAD_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${velmorad_compile_options}")

# Every test executable runs through scripts/wine.sh, in a Wine prefix of this
# build directory that the first run makes; a wineserver is started before the
# first test and stopped after the last.
set(VELMORAD_WINEPREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine.sh ${VELMORAD_WINEPREFIX} run)

enable_testing()
include(GoogleTest)
add_test(NAME wine_start COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine.sh ${VELMORAD_WINEPREFIX} start)
set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP velmorad_wine TIMEOUT 120)
add_test(NAME wine_stop COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine.sh ${VELMORAD_WINEPREFIX} stop)
set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP velmorad_wine TIMEOUT 60)

# The test files that build without the POSIX edges, and those of the Win32
# edges, a test program per subsystem as in the Linux build.
set(VELMORAD_PORTABLE_TESTS_base base/clock_test.cpp base/keys_test.cpp)
set(VELMORAD_PORTABLE_TESTS_link link/framing_test.cpp link/protocol_test.cpp link/port_common_test.cpp
  link/port_win32_test.cpp)
set(VELMORAD_PORTABLE_TESTS_console
  console/cells_test.cpp console/cp437_test.cpp console/palette_test.cpp console/status_screen_test.cpp)
set(VELMORAD_PORTABLE_TESTS_bridge bridge/transaction_test.cpp)
foreach(suite base link console bridge)
  set(suite_sources ${VELMORAD_PORTABLE_TESTS_${suite}})
  list(TRANSFORM suite_sources PREPEND ${CMAKE_SOURCE_DIR}/tests/)
  add_executable(velmorad_${suite}_tests ${suite_sources})
  target_include_directories(velmorad_${suite}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(velmorad_${suite}_tests PRIVATE velmorad_lib GTest::gtest GTest::gtest_main)
  # Listed when ctest starts rather than after each build, so that building
  # needs no Wine.
  gtest_discover_tests(velmorad_${suite}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED velmorad_wine)
endforeach()

# The COM port end to end: a Linux pseudo-terminal mapped to COM1 in a Wine prefix
# and a devpts instance of the test's own (tests/windows/com_port_test.sh), and
# this program at the Windows end. The script runs on Linux, not under Wine, and
# starts and stops that prefix's wineserver itself.
add_executable(velmorad_com_port_peer ${CMAKE_SOURCE_DIR}/tests/windows/com_port_peer.cpp)
target_link_libraries(velmorad_com_port_peer PRIVATE velmorad_lib)
add_test(NAME ComPort.EndToEndOverAPseudoTerminalUnderWine
         COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/com_port_test.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}
                 $<TARGET_FILE:velmorad_com_port_peer>)
set_tests_properties(ComPort.EndToEndOverAPseudoTerminalUnderWine PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
