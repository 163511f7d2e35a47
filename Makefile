# Drives CMake in build/. See README.md.
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all build test demo bench fuzz package lint-package test-package install clean windows test-windows

all: build

$(BUILD_DIR)/CMakeCache.txt:
	@command -v cmake >/dev/null || { echo "cmake is missing. On Debian: sudo apt-get install cmake g++"; exit 1; }
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)

build: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The test suite needs GoogleTest: configuring again with VELMORAD_REQUIRE_TESTS
# stops with the package to install where it is missing.
test: $(BUILD_DIR)/CMakeCache.txt
	cmake -S . -B $(BUILD_DIR) -DVELMORAD_REQUIRE_TESTS=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cd $(BUILD_DIR) && ctest --output-on-failure --no-tests=error -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR)

demo: $(BUILD_DIR)/CMakeCache.txt
	cmake -S . -B $(BUILD_DIR) -DVELMORAD_REQUIRE_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS) --target velmorad velmorad-pos velmorad-authorizer
	scripts/demo.sh $(BUILD_DIR)

# The Debian package by dpkg-buildpackage (needs dpkg-dev and debhelper): the
# source package in $(BUILD_DIR)/deb/, the .deb also in $(BUILD_DIR)/packages/.
package:
	scripts/build-package.sh $(BUILD_DIR) $(JOBS)

# lintian on the package: no errors and no warnings (needs lintian).
lint-package: package
	scripts/lint-package.sh $(BUILD_DIR)

# The package under a real systemd in a container: installed, a headless lane
# run under its unit, removed and purged. Needs root, mmdebstrap and
# systemd-nspawn; the first run makes a Debian root in $(BUILD_DIR)/container/.
test-package: package
	tests/package/container_test.sh $(BUILD_DIR)

# Release (-O2) builds of the bridge with and without its directory watch, and the
# benchmark run against both: about five minutes, 65 s of it idle and two on an SMB
# share on the loopback (skipped where samba, smbnetfs or /dev/fuse are missing). The
# interleaved phases run unpinned and then pinned to BENCH_PIN (a CPU list such as
# 12-14; empty: the last three CPUs; off: no pinned pass). BENCH_ARGS passes options
# on, e.g. `make bench BENCH_ARGS="--idle 5 --no-share"` for a quick run. Needs strace.
# See bench/RESULTS.md.
BENCH_DIR ?= build-bench
BENCH_NOINOTIFY_DIR ?= build-bench-noinotify
BENCH_PIN ?=
BENCH_ARGS ?=
BENCH_CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DVELMORAD_TESTS=OFF

bench:
	@command -v cmake >/dev/null || { echo "cmake is missing. On Debian: sudo apt-get install cmake g++"; exit 1; }
	@command -v strace >/dev/null || { echo "strace is missing: the share phase counts the bridge's listings with it. On Debian: sudo apt-get install strace"; exit 1; }
	cmake -S . -B $(BENCH_DIR) $(BENCH_CMAKE_FLAGS) >/dev/null
	cmake --build $(BENCH_DIR) -j $(JOBS) --target velmorad velmorad-bench
	cmake -S . -B $(BENCH_NOINOTIFY_DIR) $(BENCH_CMAKE_FLAGS) -DVELMORAD_NO_INOTIFY=ON >/dev/null
	cmake --build $(BENCH_NOINOTIFY_DIR) -j $(JOBS) --target velmorad
	$(BENCH_DIR)/velmorad-bench --bridge $(BENCH_DIR)/velmorad --bridge-no-inotify $(BENCH_NOINOTIFY_DIR)/velmorad \
	  $(if $(BENCH_PIN),--pin $(BENCH_PIN)) $(BENCH_ARGS)

# libFuzzer targets with AddressSanitizer and UndefinedBehaviorSanitizer, each run
# for FUZZ_SECONDS (default 60) by scripts/fuzz.sh in build-fuzz/. Needs clang++.
fuzz:
	scripts/fuzz.sh

# The whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer.
ASAN_BUILD_DIR ?= build-asan
SANITIZE_CMAKE_FLAGS ?=
.PHONY: sanitize
sanitize:
	@command -v cmake >/dev/null || { echo "cmake is missing. On Debian: sudo apt-get install cmake g++"; exit 1; }
	cmake -S . -B $(ASAN_BUILD_DIR) -DVELMORAD_SANITIZE=ON -DVELMORAD_REQUIRE_TESTS=ON $(SANITIZE_CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	cd $(ASAN_BUILD_DIR) && \
	  ASAN_OPTIONS="$${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}" \
	  UBSAN_OPTIONS="$${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}" \
	  ctest --output-on-failure --no-tests=error -j $(JOBS)

# Windows, cross-built with mingw-w64 in build-windows/ (see README.md, "Windows
# (in progress)"): the part of the library that builds there, the two stand-ins
# and the tests, which test-windows runs under Wine in a prefix of the build directory. The
# prefix's wineserver runs from before ctest lists the tests until after the
# last, and is stopped whatever the tests gave.
WINDOWS_BUILD_DIR ?= build-windows
WINDOWS_CMAKE_FLAGS ?=
WINE_PREFIX = $(abspath $(WINDOWS_BUILD_DIR))/wine-prefix

$(WINDOWS_BUILD_DIR)/CMakeCache.txt:
	@command -v x86_64-w64-mingw32-g++-posix >/dev/null || \
	  { echo "mingw-w64 is missing. On Debian: sudo apt-get install g++-mingw-w64-x86-64-posix googletest"; exit 1; }
	cmake -S . -B $(WINDOWS_BUILD_DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DVELMORAD_REQUIRE_TESTS=ON $(WINDOWS_CMAKE_FLAGS)

windows: $(WINDOWS_BUILD_DIR)/CMakeCache.txt
	cmake --build $(WINDOWS_BUILD_DIR) -j $(JOBS)

test-windows: windows
	@command -v wine >/dev/null || { echo "Wine is missing. On Debian: sudo apt-get install wine wine64"; exit 1; }
	scripts/wine.sh $(WINE_PREFIX) start
	status=0; cd $(WINDOWS_BUILD_DIR) && ctest --output-on-failure --no-tests=error -j $(JOBS) || status=$$?; \
	  cd $(CURDIR) && scripts/wine.sh $(WINE_PREFIX) stop; exit $$status
