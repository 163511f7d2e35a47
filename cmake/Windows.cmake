# The Windows build: the part of the library that uses nothing of the POSIX
# edges, with the Win32 edges (the serial port, the console renderer with its
# keys, the settings file's reading, the lane lock, the directory probe, the
# directory's looks and view, the shutdown signals, the service manager's side,
# the journal's outlets, the loop's wait and the loop), cross-built with
# mingw-w64 as a static library, velmorad.exe and the two stand-ins,
# velmorad-authorizer.exe and velmorad-pos.exe; the unit tests of that part,
# and the console's, the COM port's, the shutdown signals', the stand-ins' and
# velmorad.exe's own tests under Wine, run by ctest (`make windows
# test-windows`). The share process is not here yet.

# The files that compile for Windows as they are. mingw-w64 brings the POSIX
# pieces they use (clock_gettime, localtime_r) once _POSIX_C_SOURCE asks for them.
set(VELMORAD_PORTABLE_SOURCES
  base/clock.cpp base/command_line.cpp base/keys.cpp base/settings.cpp
  link/framing.cpp link/protocol.cpp link/port_common.cpp
  exchange/lane_lock_path.cpp exchange/paths.cpp exchange/probe_setting.cpp
  console/cells.cpp console/cp437.cpp console/palette.cpp console/status_screen.cpp
  bridge/check.cpp bridge/exchange_events.cpp bridge/executor.cpp bridge/journal_entry.cpp bridge/journal_outlets_common.cpp
  bridge/options.cpp bridge/port_recovery.cpp bridge/transaction.cpp)
# The Win32 side of the platform edges, each behind the header its POSIX file has.
set(VELMORAD_WIN32_SOURCES
  base/local_file_win32.cpp base/win32_calls.cpp
  link/port_win32.cpp link/port_io_win32.cpp
  exchange/lane_lock_win32.cpp exchange/probe_win32.cpp
  console/console_cells_win32.cpp console/key_events_win32.cpp console/renderer_win32.cpp
  bridge/signals_win32.cpp bridge/service_win32.cpp bridge/journal_outlets_win32.cpp
  bridge/loop_wait_win32.cpp)
# The transaction directory's looks, view and exchange: the parts both platforms
# build, and the Win32 side (the worker on a thread of its own: worker_win32.cpp).
list(APPEND VELMORAD_PORTABLE_SOURCES
  exchange/directory_view_picture.cpp exchange/exchange.cpp exchange/exchange_local.cpp
  exchange/exchange_worker.cpp exchange/looks_common.cpp exchange/worker_common.cpp)
list(APPEND VELMORAD_WIN32_SOURCES
  exchange/directory_view_win32.cpp exchange/looks_win32.cpp exchange/worker_win32.cpp)
# The bridge itself: the journal, a pass of the loop and start-up as on Linux,
# with the Windows wait between passes, start-up's Windows side, and a report
# that says there is no journal to read.
list(APPEND VELMORAD_PORTABLE_SOURCES bridge/journal.cpp bridge/loop_pass.cpp bridge/run_bridge.cpp)
list(APPEND VELMORAD_WIN32_SOURCES
  base/wipe_win32.cpp bridge/loop_win32.cpp bridge/run_bridge_win32.cpp bridge/report_win32.cpp)
list(TRANSFORM VELMORAD_PORTABLE_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/src/)
list(TRANSFORM VELMORAD_WIN32_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/src/)
add_library(velmorad_lib STATIC ${VELMORAD_PORTABLE_SOURCES} ${VELMORAD_WIN32_SOURCES})
# The platform parts of the records: the console renderer's from console/win32/,
# the Windows port's from link/win32/.
target_include_directories(velmorad_lib PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/console/win32
                           ${CMAKE_SOURCE_DIR}/src/link/win32)
target_compile_definitions(velmorad_lib PUBLIC _POSIX_C_SOURCE=200809L)
target_compile_definitions(velmorad_lib PRIVATE VELMORAD_VERSION="${PROJECT_VERSION}")

# The programs carry their C++ runtime and the thread library inside, so that
# they run from any folder, under Wine or on the PC, with no DLLs beside them.
add_link_options(-static)

# The bridge, velmorad.exe.
add_executable(velmorad ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_link_libraries(velmorad PRIVATE velmorad_lib)
# The stand-ins. The authorizer's, velmorad-authorizer.exe: the same options and rule as
# on Linux (mingw-w64's C library has getopt_long), its watch and files on the
# Win32 calls (*_win32.cpp beside the Linux files).
add_library(velmorad_tools_common STATIC
  ${CMAKE_SOURCE_DIR}/tools/common/log.cpp
  ${CMAKE_SOURCE_DIR}/tools/common/options.cpp
  ${CMAKE_SOURCE_DIR}/tools/common/request_fields.cpp)
target_include_directories(velmorad_tools_common PUBLIC ${CMAKE_SOURCE_DIR}/tools)
target_compile_definitions(velmorad_tools_common PRIVATE VELMORAD_TOOLS_VERSION="${PROJECT_VERSION}")
target_link_libraries(velmorad_tools_common PUBLIC velmorad_lib)
add_executable(velmorad-authorizer
  ${CMAKE_SOURCE_DIR}/tools/authorizer/answer.cpp
  ${CMAKE_SOURCE_DIR}/tools/authorizer/answer_files_win32.cpp
  ${CMAKE_SOURCE_DIR}/tools/authorizer/authorizer_main.cpp
  ${CMAKE_SOURCE_DIR}/tools/authorizer/authorizer_options.cpp
  ${CMAKE_SOURCE_DIR}/tools/authorizer/request_watch_common.cpp
  ${CMAKE_SOURCE_DIR}/tools/authorizer/request_watch_win32.cpp)
target_link_libraries(velmorad-authorizer PRIVATE velmorad_tools_common)
# The POS stand-in, velmorad-pos.exe, on a COM port (--device); no --pty there.
add_executable(velmorad-pos
  ${CMAKE_SOURCE_DIR}/tools/pos/pos_line_common.cpp
  ${CMAKE_SOURCE_DIR}/tools/pos/pos_line_win32.cpp
  ${CMAKE_SOURCE_DIR}/tools/pos/pos_main.cpp
  ${CMAKE_SOURCE_DIR}/tools/pos/pos_options.cpp
  ${CMAKE_SOURCE_DIR}/tools/pos/pos_request.cpp
  ${CMAKE_SOURCE_DIR}/tools/pos/transaction.cpp)
target_link_libraries(velmorad-pos PRIVATE velmorad_tools_common)

# The installer (contrib/windows/velmorad.nsi) with Debian's nsis, made with the
# programs: build-windows/velmorad-VERSION-setup.exe.
find_program(VELMORAD_MAKENSIS makensis)
set(VELMORAD_INSTALLER ${CMAKE_BINARY_DIR}/velmorad-${PROJECT_VERSION}-setup.exe)
if(VELMORAD_MAKENSIS)
  file(GLOB VELMORAD_MANUAL_PAGES ${CMAKE_SOURCE_DIR}/docs/*.1)
  add_custom_command(OUTPUT ${VELMORAD_INSTALLER}
                     COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-windows-installer.sh ${CMAKE_BINARY_DIR}
                             ${PROJECT_VERSION} >/dev/null
                     DEPENDS velmorad velmorad-pos velmorad-authorizer ${VELMORAD_MANUAL_PAGES}
                             ${CMAKE_SOURCE_DIR}/contrib/windows/velmorad.nsi
                             ${CMAKE_SOURCE_DIR}/contrib/windows/VELMORAD.SET.example
                             ${CMAKE_SOURCE_DIR}/scripts/build-windows-installer.sh
                     COMMENT "Making the installer velmorad-${PROJECT_VERSION}-setup.exe")
  add_custom_target(velmorad_installer ALL DEPENDS ${VELMORAD_INSTALLER})
elseif(VELMORAD_REQUIRE_TESTS)
  message(FATAL_ERROR "makensis was not found: the installer and its test need it. On Debian: sudo apt-get install nsis")
else()
  message(WARNING "makensis was not found: no installer. On Debian: sudo apt-get install nsis")
endif()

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

# The test files that build without the POSIX edges, and the unit tests of the
# Windows edges (*_win32_test.cpp, beside the Linux ones), a test program per
# subsystem as in the Linux build.
set(VELMORAD_PORTABLE_TESTS_base base/clock_test.cpp base/keys_test.cpp base/local_file_win32_test.cpp)
set(VELMORAD_PORTABLE_TESTS_link link/framing_test.cpp link/protocol_test.cpp link/port_common_test.cpp
  link/port_win32_test.cpp)
set(VELMORAD_PORTABLE_TESTS_exchange exchange/lane_lock_win32_test.cpp exchange/probe_win32_test.cpp)
# Cases that need a user whom the file system's permissions hold back: run as
# the user nobody when the tests run as root (tests/support/wine_as_user.sh).
set(VELMORAD_WINDOWS_AS_USER_TESTS_exchange LaneLockWin32.ALockFileThisUserMayNotWriteLocksAllTheSame)
# The directory's looks, view and worker on Windows.
list(APPEND VELMORAD_PORTABLE_TESTS_exchange
  exchange/looks_win32_test.cpp exchange/directory_view_win32_test.cpp exchange/exchange_win32_test.cpp
  exchange/worker_win32_test.cpp)
set(VELMORAD_PORTABLE_TESTS_console
  console/cells_test.cpp console/cp437_test.cpp console/palette_test.cpp console/result_line_test.cpp
  console/status_screen_test.cpp
  console/console_cells_win32_test.cpp console/key_events_win32_test.cpp)
set(VELMORAD_PORTABLE_TESTS_bridge bridge/transaction_test.cpp bridge/signals_win32_test.cpp
  bridge/service_win32_test.cpp bridge/journal_outlets_win32_test.cpp
  bridge/loop_wait_win32_test.cpp)
# The tests' own folder and files; a second lane lock's taker for the lock's tests.
add_library(velmorad_test_support STATIC ${CMAKE_SOURCE_DIR}/tests/support/win32_support.cpp)
target_include_directories(velmorad_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(velmorad_test_support PUBLIC velmorad_lib)
add_executable(velmorad_lane_lock_holder ${CMAKE_SOURCE_DIR}/tests/exchange/lane_lock_holder_win32.cpp)
target_link_libraries(velmorad_lane_lock_holder PRIVATE velmorad_lib)
foreach(suite base link exchange console bridge)
  set(suite_sources ${VELMORAD_PORTABLE_TESTS_${suite}})
  list(TRANSFORM suite_sources PREPEND ${CMAKE_SOURCE_DIR}/tests/)
  add_executable(velmorad_${suite}_tests ${suite_sources})
  target_include_directories(velmorad_${suite}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(velmorad_${suite}_tests PRIVATE velmorad_test_support GTest::gtest GTest::gtest_main)
  # Listed when ctest starts rather than after each build, so that building
  # needs no Wine.
  # The cases that must run as an ordinary user are run below, each on its own.
  set(suite_filter "*")
  if(VELMORAD_WINDOWS_AS_USER_TESTS_${suite})
    list(JOIN VELMORAD_WINDOWS_AS_USER_TESTS_${suite} ":" as_user)
    set(suite_filter "-${as_user}")
  endif()
  gtest_discover_tests(velmorad_${suite}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       TEST_FILTER ${suite_filter}
                       PROPERTIES TIMEOUT 120 FIXTURES_REQUIRED velmorad_wine)
  foreach(case ${VELMORAD_WINDOWS_AS_USER_TESTS_${suite}})
    add_test(NAME ${case}
             COMMAND ${CMAKE_SOURCE_DIR}/tests/support/wine_as_user.sh ${CMAKE_SOURCE_DIR}/scripts/wine.sh
                     ${CMAKE_BINARY_DIR}/wine-user $<TARGET_FILE:velmorad_${suite}_tests> --gtest_filter=${case})
    # Its own prefix and wineserver, of its own user: one such case at a time.
    set_tests_properties(${case} PROPERTIES TIMEOUT 180 RESOURCE_LOCK velmorad_wine_user)
  endforeach()
endforeach()
add_dependencies(velmorad_exchange_tests velmorad_lane_lock_holder)
# A second process that makes, moves and deletes files for the view's tests.
add_executable(velmorad_exchange_writer ${CMAKE_SOURCE_DIR}/tests/exchange/exchange_writer_win32.cpp)
target_link_libraries(velmorad_exchange_writer PRIVATE velmorad_lib)
add_dependencies(velmorad_exchange_tests velmorad_exchange_writer)
# The process that crashes, for the test that no crash dump is made of it.
add_executable(velmorad_crash_without_dump ${CMAKE_SOURCE_DIR}/tests/bridge/crash_without_dump_win32.cpp)
target_link_libraries(velmorad_crash_without_dump PRIVATE velmorad_lib)
add_dependencies(velmorad_bridge_tests velmorad_crash_without_dump)

# The console's test: the program on screen and the checker that reads its console
# back, run by tests/console/console_win32_test.sh with Wine in an 80x25 tmux
# pane, keys typed into it by tmux. Without tmux it is skipped, except in CI.
add_executable(velmorad_console_show ${CMAKE_SOURCE_DIR}/tests/console/console_show_win32.cpp)
target_include_directories(velmorad_console_show PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(velmorad_console_show PRIVATE velmorad_lib)
add_executable(velmorad_console_check ${CMAKE_SOURCE_DIR}/tests/console/console_check_win32.cpp)
add_test(NAME console_in_tmux
         COMMAND ${CMAKE_SOURCE_DIR}/tests/console/console_win32_test.sh ${CMAKE_SOURCE_DIR}/scripts/wine.sh
                 ${VELMORAD_WINEPREFIX} $<TARGET_FILE:velmorad_console_show> $<TARGET_FILE:velmorad_console_check>)
set_tests_properties(console_in_tmux PROPERTIES FIXTURES_REQUIRED velmorad_wine TIMEOUT 300 SKIP_RETURN_CODE 77)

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

# The shutdown signals end to end: a program that installs the handlers
# (tests/bridge/shutdown_signal_receiver_win32.cpp) gets the console's Ctrl-C
# event, which Wine makes of a SIGINT sent to it from Linux
# (tests/windows/shutdown_signal_test.sh).
add_executable(velmorad_shutdown_signal_receiver ${CMAKE_SOURCE_DIR}/tests/bridge/shutdown_signal_receiver_win32.cpp)
target_link_libraries(velmorad_shutdown_signal_receiver PRIVATE velmorad_lib)
add_test(NAME ShutdownSignalsWin32.ACtrlCEventSetsTheFlagAndTheEventUnderWine
         COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/shutdown_signal_test.sh ${CMAKE_SOURCE_DIR}/scripts/wine.sh
                 ${VELMORAD_WINEPREFIX} $<TARGET_FILE:velmorad_shutdown_signal_receiver>)
set_tests_properties(ShutdownSignalsWin32.ACtrlCEventSetsTheFlagAndTheEventUnderWine
                     PROPERTIES FIXTURES_REQUIRED velmorad_wine TIMEOUT 180)

# The authorizer stand-in end to end: velmorad-authorizer.exe on a folder of the
# prefix's drive C:, its requests written and its answers read from Linux, its
# log read for card numbers, its command line's mistakes and a Ctrl-C
# (tests/windows/authorizer_test.sh).
add_test(NAME AuthorizerStandInWin32.AnswersRequestsInAFolderUnderWine
         COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/authorizer_test.sh ${CMAKE_SOURCE_DIR}/scripts/wine.sh
                 ${VELMORAD_WINEPREFIX} $<TARGET_FILE:velmorad-authorizer>)
set_tests_properties(AuthorizerStandInWin32.AnswersRequestsInAFolderUnderWine
                     PROPERTIES FIXTURES_REQUIRED velmorad_wine TIMEOUT 300)

# The POS stand-in end to end: velmorad-pos.exe on COM1 over the COM port test's
# pseudo-terminal and prefix, tests/windows/pos_com_test.py playing the bridge.
# One of the two tests at a time: they share that prefix and its COM1.
add_test(NAME PosStandInWin32.RunsTransactionsOverAComPortUnderWine
         COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/com_port_test.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}
                 $<TARGET_FILE:velmorad-pos> pos_com_test.py)
set_tests_properties(PosStandInWin32.RunsTransactionsOverAComPortUnderWine
                     PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 RESOURCE_LOCK velmorad_wine_com)
set_tests_properties(ComPort.EndToEndOverAPseudoTerminalUnderWine PROPERTIES RESOURCE_LOCK velmorad_wine_com)

# velmorad.exe end to end: run by tests/windows/velmorad_exe_test.py, headless and
# with its screen in a tmux pane, with COM1 mapped to a Linux pseudo-terminal as
# in the COM port's test, and a folder of the prefix's drive C: as the
# transaction directory (and once, a folder of the network drive N:).
add_test(NAME VelmoradExe.ServesTransactionsUnderWine
         COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/com_port_test.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}
                 $<TARGET_FILE:velmorad> velmorad_exe_test.py)
set_tests_properties(VelmoradExe.ServesTransactionsUnderWine PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 400)

# The installer's silent install and uninstall under Wine, in a prefix of its own.
if(VELMORAD_MAKENSIS)
  add_test(NAME WindowsInstaller.SilentInstallAndUninstallUnderWine
           COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/installer_test.sh ${CMAKE_SOURCE_DIR}
                   ${CMAKE_BINARY_DIR}/wine-prefix-installer ${VELMORAD_INSTALLER})
  set_tests_properties(WindowsInstaller.SilentInstallAndUninstallUnderWine PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
