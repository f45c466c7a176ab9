# Entry points: `make demo`, `make test`, `make bench`. Each installs what is missing first.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all setup configure build test demo bench clean

all: build

setup:
	@scripts/setup

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

configure: setup $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

demo: build
	@scripts/demo $(BUILD_DIR)

bench: build
	cmake --build $(BUILD_DIR) --target bench -j $(JOBS)
	@scripts/bench $(BUILD_DIR)

# Hardening: the suites under sanitizers and the fuzz targets, each in its own build directory.
# `make test-sanitize` runs every suite under AddressSanitizer + UndefinedBehaviorSanitizer and
# the concurrency suite under ThreadSanitizer; `make fuzz` runs each fuzz target FUZZ_SECONDS.
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
# OpenCV's camera autodetection (its gphoto2 video backend, tried on every open by the CLI)
# leaks inside libgphoto2 at exit; it is switched off rather than suppressed, since its stacks
# pass through code without frame pointers.
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitize/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 OPENCV_VIDEOIO_PRIORITY_GPHOTO2=0
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

.PHONY: test-sanitize fuzz

$(ASAN_DIR)/build.ninja:
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DLUMISCOPE_SANITIZE=address,undefined $(CMAKE_FLAGS)

$(TSAN_DIR)/build.ninja:
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DLUMISCOPE_SANITIZE=thread $(CMAKE_FLAGS)

$(FUZZ_DIR)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DLUMISCOPE_FUZZ=ON -DLUMISCOPE_SANITIZE=address,undefined -DLUMISCOPE_BUILD_TESTS=OFF

test-sanitize: setup $(ASAN_DIR)/build.ninja $(TSAN_DIR)/build.ninja
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS)
	cmake --build $(TSAN_DIR) --target concurrency_test -j $(JOBS)
	$(TSAN_ENV) $(TSAN_DIR)/tests/concurrency_test

fuzz: setup $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) --target fuzz_reader fuzz_scan fuzz_make_seeds -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run $(FUZZ_DIR)

clean:
	rm -rf $(BUILD_DIR)
