# Cross build for 64-bit ARM Linux with Debian's cross compiler (g++-aarch64-linux-gnu) and the
# arm64 copies of the libraries (libpugixml-dev:arm64 and the others: scripts/setup arm64).
# Debian lays those out by multiarch under /usr (libraries in /usr/lib/aarch64-linux-gnu, headers
# shared in /usr/include), so no separate system root: the library architecture is what picks the
# arm64 libraries, CMake packages and pkg-config files. Programs built here run under qemu-aarch64
# (make test-arm64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Only the arm64 packages' .pc files, never the machine's own.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Tests run through qemu (ctest, and gtest_discover_tests listing the suites' tests at build time);
# children the suites start are run by the kernel's binfmt_misc entry for qemu-aarch64.
find_program(LUMISCOPE_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(LUMISCOPE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LUMISCOPE_QEMU_AARCH64})
endif()

# The host's programs (pkg-config, the shell's tools); the target's libraries and headers.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
