#!/usr/bin/env bash
# Installs a build into a temporary prefix and uses it from outside, as a packager or a user would:
# a C program built with pkg-config and one built with find_package(lumiscope), and the tool.
#   check.sh BUILD_DIR CASCADE
set -euo pipefail
build=$1
cascade=$2
here=$(cd "$(dirname "$0")" && pwd)
cmake=${CMAKE_COMMAND:-cmake}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" > "$work/install.log"

fail() { echo "check: $*" >&2; exit 1; }
lib=$(find "$prefix" -name 'liblumiscope.so.*.*.*' -type f)
[ -n "$lib" ] || fail "no versioned liblumiscope.so in the prefix"
[ -f "$prefix/include/lumiscope.h" ] || fail "no header in the prefix"
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = liblumiscope.so.0 ] || fail "SONAME is '$soname'"
[ -L "$(dirname "$lib")/liblumiscope.so" ] || fail "no liblumiscope.so development link"
! readelf -d "$lib" | grep -q 'NEEDED.*opencv' || fail "the library links OpenCV"

# pkg-config
pc=$(find "$prefix" -name lumiscope.pc)
[ -n "$pc" ] || fail "no lumiscope.pc in the prefix"
export PKG_CONFIG_PATH=$(dirname "$pc")
cc -o "$work/pc-consumer" "$here/consumer/consumer.c" $(pkg-config --cflags --libs lumiscope) \
  -Wl,-rpath,"$(pkg-config --variable=libdir lumiscope)"
"$work/pc-consumer" "$cascade"

# find_package(lumiscope)
"$cmake" -S "$here/consumer" -B "$work/cmake-consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" > "$work/configure.log" ||
  { cat "$work/configure.log"; fail "find_package(lumiscope) failed"; }
"$cmake" --build "$work/cmake-consumer" > "$work/build.log" || { cat "$work/build.log"; fail "building against the package failed"; }
"$work/cmake-consumer/consumer" "$cascade"

# The Python package, imported by Debian's python3 from the prefix's Python path with nothing
# set in the environment, finds the installed library and loads a cascade with it.
python_dir=$prefix/lib/python3/dist-packages
[ -f "$python_dir/lumiscope/__init__.py" ] || fail "no Python package in $python_dir"
(cd "$work" && env -u LUMISCOPE_LIBRARY -u LUMISCOPE_CLI PYTHONPATH="$python_dir" PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 - "$prefix" "$cascade" <<'EOF') || fail "the installed Python package does not work"
import os, sys
import numpy
import lumiscope
prefix, cascade = sys.argv[1:]
assert lumiscope.__file__.startswith(prefix + "/"), lumiscope.__file__
library = os.path.realpath(lumiscope.library_path)
assert library.startswith(os.path.realpath(prefix) + "/"), library
frame = numpy.zeros((30, 40, 3), numpy.uint8)
assert lumiscope.Classifier(cascade).heatmap(frame).shape == frame.shape
# Batch workers run the installed tool beside the package.
import lumiscope.batch
cli = os.path.realpath(lumiscope.batch.find_cli())
assert cli == os.path.realpath(os.path.join(prefix, "bin", "lumiscope")), cli
EOF

# lumiscope batch runs the installed package's lumiscope.batch.
(cd "$work" && env -u LUMISCOPE_LIBRARY -u LUMISCOPE_CLI -u PYTHONPATH PYTHONDONTWRITEBYTECODE=1 \
  "$prefix/bin/lumiscope" batch --help) | grep -q -- '--scheduler ADDRESS' ||
  fail "lumiscope batch does not run the installed package"

# The installed tool finds the installed library wherever the prefix is.
"$prefix/bin/lumiscope" --version
echo "installed package: ok"
