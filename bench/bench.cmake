# velmorad-bench: latency, idle CPU and memory of the real bridge binary against
# the floor of this machine. `make bench` builds it in Release (-O2) together with
# a second bridge built with VELMORAD_NO_INOTIFY and passes both binaries in.

add_executable(velmorad-bench ${CMAKE_SOURCE_DIR}/bench/bench.cpp)
target_link_libraries(velmorad-bench PRIVATE util)
target_compile_definitions(velmorad-bench PRIVATE
  VELMORAD_BENCH_BRIDGE="$<TARGET_FILE:velmorad>")
add_dependencies(velmorad-bench velmorad)
