# Drives CMake in build/. See README.md.
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all build test demo bench fuzz package install clean

all: build

$(BUILD_DIR)/CMakeCache.txt:
	@command -v cmake >/dev/null || { echo "cmake is missing. On Debian: sudo apt-get install cmake g++"; exit 1; }
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)

build: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR)

demo: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS) --target velmorad velmorad-pos velmorad-authorizer
	scripts/demo.sh $(BUILD_DIR)

package: build
	cd $(BUILD_DIR) && cpack -G DEB
	@ls -1 $(BUILD_DIR)/packages/*.deb
