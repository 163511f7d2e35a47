# Cross-builds for 64-bit Windows with Debian's mingw-w64, posix thread model
# (package g++-mingw-w64-x86-64-posix): std::thread and std::mutex need it; the
# win32 model has neither. Used by `make windows`:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELMORAD_MINGW_TRIPLET x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER ${VELMORAD_MINGW_TRIPLET}-gcc-posix)
find_program(CMAKE_CXX_COMPILER ${VELMORAD_MINGW_TRIPLET}-g++-posix)
find_program(CMAKE_RC_COMPILER ${VELMORAD_MINGW_TRIPLET}-windres)
if(NOT CMAKE_CXX_COMPILER)
  message(FATAL_ERROR "${VELMORAD_MINGW_TRIPLET}-g++-posix was not found. "
                      "On Debian: sudo apt-get install g++-mingw-w64-x86-64-posix")
endif()

# Headers and libraries of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VELMORAD_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

