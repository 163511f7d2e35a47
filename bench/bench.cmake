# velmorad-bench: latency, throughput, CPU, idle CPU and memory of the real bridge
# binary against the floor of this machine, measured in alternating blocks of one
# run. `make bench` builds it in Release (-O2) together with a second bridge built
# with VELMORAD_NO_INOTIFY and passes both binaries in.

add_executable(velmorad-bench
  ${CMAKE_SOURCE_DIR}/bench/bench_main.cpp
  ${CMAKE_SOURCE_DIR}/bench/bridge_run.cpp
  ${CMAKE_SOURCE_DIR}/bench/floors.cpp
  ${CMAKE_SOURCE_DIR}/bench/idle_floor.cpp
  ${CMAKE_SOURCE_DIR}/bench/io.cpp
  ${CMAKE_SOURCE_DIR}/bench/measure.cpp
  ${CMAKE_SOURCE_DIR}/bench/options.cpp
  ${CMAKE_SOURCE_DIR}/bench/phases.cpp
  ${CMAKE_SOURCE_DIR}/bench/pinning.cpp
  ${CMAKE_SOURCE_DIR}/bench/process.cpp
  ${CMAKE_SOURCE_DIR}/bench/report.cpp
  ${CMAKE_SOURCE_DIR}/bench/screen_drain.cpp
  ${CMAKE_SOURCE_DIR}/bench/share_floor.cpp
  ${CMAKE_SOURCE_DIR}/bench/share_phase.cpp
  ${CMAKE_SOURCE_DIR}/bench/transaction.cpp
  ${CMAKE_SOURCE_DIR}/bench/unrelated_files.cpp)
find_package(Threads REQUIRED)
target_link_libraries(velmorad-bench PRIVATE velmorad_smb_server util Threads::Threads)
target_compile_definitions(velmorad-bench PRIVATE
  VELMORAD_BENCH_BRIDGE="$<TARGET_FILE:velmorad>")
add_dependencies(velmorad-bench velmorad)

# velmorad-exchange-bench: what the exchange layer's own calls cost (the busy check
# from the view and from looks, a listing, the worker's round trip).
add_executable(velmorad-exchange-bench ${CMAKE_SOURCE_DIR}/bench/exchange_bench.cpp)
target_link_libraries(velmorad-exchange-bench PRIVATE velmorad_lib)
