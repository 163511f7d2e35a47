# libFuzzer targets, one for each surface where outside bytes enter the bridge.
# Built by scripts/fuzz.sh (make fuzz) with clang++; off in every other build.
option(VELMORAD_FUZZ "Build the libFuzzer targets (needs clang++ and its fuzzer runtime)" OFF)

if(VELMORAD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR
      "VELMORAD_FUZZ needs clang++, but the compiler is ${CMAKE_CXX_COMPILER_ID} "
      "(${CMAKE_CXX_COMPILER}). Configure with -DCMAKE_CXX_COMPILER=clang++, or use "
      "scripts/fuzz.sh. On Debian: sudo apt-get install clang libclang-rt-14-dev")
  endif()

  set(VELMORAD_FUZZ_SANITIZERS address,undefined)
  set(VELMORAD_FUZZ_COMMON_FLAGS
      -fno-omit-frame-pointer -fno-sanitize-recover=undefined -UNDEBUG)

  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS "-fsanitize=fuzzer,${VELMORAD_FUZZ_SANITIZERS}")
  set(CMAKE_REQUIRED_LINK_OPTIONS "-fsanitize=fuzzer,${VELMORAD_FUZZ_SANITIZERS}")
  check_cxx_source_compiles([=[
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, std::size_t) { return 0; }
]=] VELMORAD_HAVE_LIBFUZZER)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(NOT VELMORAD_HAVE_LIBFUZZER)
    message(FATAL_ERROR
      "clang++ cannot link a libFuzzer target with AddressSanitizer and "
      "UndefinedBehaviorSanitizer: the compiler's runtime libraries are missing. "
      "On Debian: sudo apt-get install libclang-rt-14-dev")
  endif()

  # The library gets coverage instrumentation and the sanitizers; whatever links it
  # links the sanitizer runtimes too.
  target_compile_options(velmorad_lib PRIVATE
    -fsanitize=fuzzer-no-link,${VELMORAD_FUZZ_SANITIZERS} ${VELMORAD_FUZZ_COMMON_FLAGS})
  target_link_options(velmorad_lib INTERFACE -fsanitize=${VELMORAD_FUZZ_SANITIZERS})

  set(VELMORAD_FUZZ_SURFACES settings framing protocol answer screen keys)
  set(VELMORAD_FUZZ_TARGETS)
  foreach(surface ${VELMORAD_FUZZ_SURFACES})
    set(target velmorad_fuzz_${surface})
    add_executable(${target} ${CMAKE_CURRENT_LIST_DIR}/${surface}_fuzz.cpp)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    target_compile_options(${target} PRIVATE
      -fsanitize=fuzzer,${VELMORAD_FUZZ_SANITIZERS} ${VELMORAD_FUZZ_COMMON_FLAGS})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,${VELMORAD_FUZZ_SANITIZERS})
    target_link_libraries(${target} PRIVATE velmorad_lib util)
    list(APPEND VELMORAD_FUZZ_TARGETS ${target})
  endforeach()
  # The transaction's step function with only what it is built from: libFuzzer's
  # cost for each input grows with the coverage map, and a map of the whole library
  # would cost more than the steps themselves. Its world lives with the checker
  # that walks it (tests/bridge/step_model.h).
  add_executable(velmorad_fuzz_step ${CMAKE_CURRENT_LIST_DIR}/step_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/src/bridge/transaction.cpp ${CMAKE_SOURCE_DIR}/src/link/protocol.cpp)
  target_include_directories(velmorad_fuzz_step PRIVATE ${CMAKE_CURRENT_LIST_DIR}
    ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(velmorad_fuzz_step PRIVATE
    -fsanitize=fuzzer,${VELMORAD_FUZZ_SANITIZERS} ${VELMORAD_FUZZ_COMMON_FLAGS})
  target_link_options(velmorad_fuzz_step PRIVATE -fsanitize=fuzzer,${VELMORAD_FUZZ_SANITIZERS})
  list(APPEND VELMORAD_FUZZ_TARGETS velmorad_fuzz_step)

  add_custom_target(velmorad_fuzz DEPENDS ${VELMORAD_FUZZ_TARGETS})
endif()
