# Entry points: `make demo`, `make test`, `make bench`, `make test-arm64`, `make test-web`,
# `make test-nosimd`. Each installs what is missing first.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all setup configure build test demo bench soak check-format clean

all: build

setup:
	@scripts/setup

# The build directories are CMakePresets.json's configure presets (default, asan, tsan, fuzz), which
# hold their generator and cache variables; BUILD_DIR and the others may point them elsewhere.
$(BUILD_DIR)/build.ninja:
	cmake --preset default -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

configure: setup $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --preset default --test-dir $(BUILD_DIR) -j $(JOBS)

demo: build
	@scripts/demo $(BUILD_DIR)

bench: build
	cmake --build $(BUILD_DIR) --target bench -j $(JOBS)
	@scripts/bench $(BUILD_DIR)

# The GStreamer element's soak run: SOAK_FRAMES frames of 320 x 240 on every core, resident memory
# sampled (a few minutes for the default).
SOAK_FRAMES ?= 100000
soak: build
	cmake --build $(BUILD_DIR) --target lumiscope_live_bench -j $(JOBS)
	$(BUILD_DIR)/plugins/bench/lumiscope_live_bench --soak $(SOAK_FRAMES)

# Hardening: the suites under sanitizers and the fuzz targets, each in its own build directory.
# `make test-sanitize` runs every suite under AddressSanitizer + UndefinedBehaviorSanitizer and
# the concurrency suite under ThreadSanitizer; `make fuzz` runs each fuzz target FUZZ_SECONDS.
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
# The sanitizers' run-time options are the asan and tsan test presets' environment. OpenCV's camera
# autodetection (its gphoto2 video backend, tried on every open by the CLI) leaks inside
# libgphoto2 at exit; it is switched off there (OPENCV_VIDEOIO_PRIORITY_GPHOTO2=0) rather than
# suppressed, since its stacks pass through code without frame pointers.

.PHONY: test-sanitize fuzz

$(ASAN_DIR)/build.ninja:
	cmake --preset asan -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

$(TSAN_DIR)/build.ninja:
	cmake --preset tsan -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

$(FUZZ_DIR)/build.ninja:
	cmake --preset fuzz -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

test-sanitize: setup $(ASAN_DIR)/build.ninja $(TSAN_DIR)/build.ninja
	cmake --build $(ASAN_DIR) -j $(JOBS)
	ctest --preset asan --test-dir $(ASAN_DIR) -j $(JOBS)
	cmake --build $(TSAN_DIR) --target concurrency_test -j $(JOBS)
	ctest --preset tsan --test-dir $(TSAN_DIR) -j $(JOBS)

fuzz: setup $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) --target fuzz_reader fuzz_scan fuzz_make_seeds -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run $(FUZZ_DIR)

# The library without any vector kernel (-DLUMISCOPE_SIMD=OFF: no Highway, no AVX2), as a processor
# with no vector unit we know gets it, and every suite against it; its library holds no 256-bit or
# 512-bit instruction (x86-64's baseline SSE2 stays: the compiler's own scalar floats use it).
NOSIMD_DIR ?= build-nosimd

.PHONY: test-nosimd

$(NOSIMD_DIR)/build.ninja:
	cmake --preset nosimd -B $(NOSIMD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

test-nosimd: setup $(NOSIMD_DIR)/build.ninja
	cmake --build $(NOSIMD_DIR) -j $(JOBS)
	@if objdump -d --no-show-raw-insn $(NOSIMD_DIR)/liblumiscope.so | grep -qE '%[yz]mm'; then \
	  echo "test-nosimd: $(NOSIMD_DIR)/liblumiscope.so holds vector instructions" >&2; exit 1; fi
	ctest --test-dir $(NOSIMD_DIR) -j $(JOBS) --output-on-failure

# The library and its suites cross-built for aarch64 in ARM64_DIR and run under qemu-user, all
# as a NEON processor (QEMU_CPU=cortex-a72), the vector kernels' with SVE too (QEMU_CPU=max); scripts/setup arm64
# installs the cross compiler, Debian's arm64 libraries and qemu. No tool, plugins, Python or
# OpenCV comparisons there: Debian's OpenCV for arm64 cannot be installed beside the machine's own.
ARM64_DIR ?= build-arm64

.PHONY: test-arm64

$(ARM64_DIR)/build.ninja:
	cmake --preset arm64 -B $(ARM64_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

test-arm64:
	@scripts/setup arm64
	@$(MAKE) --no-print-directory $(ARM64_DIR)/build.ninja
	cmake --build $(ARM64_DIR) -j $(JOBS)
	JOBS=$(JOBS) scripts/test-arm64 $(ARM64_DIR)

# The layout of every C and C++ source, as .ci/run checks it (clang-format 14, .clang-format).
check-format: setup
	@scripts/check-format

clean:
	rm -rf $(BUILD_DIR)

# The library compiled to WebAssembly with emscripten (scripts/setup web installs it), in WEB_DIR:
# a one-thread module and a threaded one, copied with the JavaScript API into web/dist/. No tool,
# plugins, Python or OpenCV suites there. `make test-web` checks the TypeScript declarations
# against web/test/types.ts (tsc, Debian's node-typescript) and runs the API's node tests
# (web/test/), which compare with the native build in BUILD_DIR, and the web app's browser tests
# (web/app-test/, headless Chromium). `make bench-web` times the app's scans in the browser beside the native
# library's. scripts/serve-web serves the app (WEB_DIR/site) on 127.0.0.1.
WEB_DIR ?= build-web

.PHONY: web test-web bench-web

$(WEB_DIR)/build.ninja:
	cmake --preset web -B $(WEB_DIR) $(CMAKE_FLAGS)

web:
	@scripts/setup web
	@$(MAKE) --no-print-directory $(WEB_DIR)/build.ninja
	cmake --build $(WEB_DIR) -j $(JOBS)
	rm -rf web/dist && cp -r $(WEB_DIR)/dist web/dist

test-web: web build
	tsc -p web
	LUMISCOPE_NATIVE_BUILD=$(abspath $(BUILD_DIR)) node --test --test-concurrency=$(JOBS) \
	  web/test/*.test.js web/app-test/*.test.js

bench-web: web build
	LUMISCOPE_NATIVE_BUILD=$(abspath $(BUILD_DIR)) node web/app-test/bench.js
