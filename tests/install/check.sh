#!/usr/bin/env bash
# Installs a build into a temporary prefix and uses it from outside, as a packager or a user would:
# a C program built with pkg-config and one built with find_package(lumiscope), the Python
# package (from a temporary prefix, and from the configured one as python3 finds it there), the
# licence, and the tool.
#   check.sh BUILD_DIR CASCADE CONFIGURED_PREFIX
set -euo pipefail
build=$1
cascade=$2
configured_prefix=$3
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

# The licence, and the package files that name it.
cmp -s "$prefix/share/doc/lumiscope/LICENSE" "$here/../../LICENSE" || fail "no LICENSE in share/doc/lumiscope"
grep -q '^MIT License' "$prefix/share/doc/lumiscope/LICENSE" || fail "LICENSE is not the MIT licence"
grep -qx 'License: MIT' "$(find "$prefix" -name lumiscope.pc)" || fail "lumiscope.pc names no licence"
grep -q 'set(lumiscope_LICENSE "MIT")' "$(find "$prefix" -name lumiscopeConfig.cmake)" ||
  fail "lumiscopeConfig.cmake names no licence"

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

# The Python package, imported by Debian's python3 from the prefix's Python directory, finds the
# installed library and loads a cascade with it.
init=$(find "$prefix" -path '*/lumiscope/__init__.py')
[ -n "$init" ] || fail "no Python package in $prefix"
python_dir=$(dirname "$(dirname "$init")")
cat > "$work/use_package.py" <<'EOF'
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
(cd "$work" && env -u LUMISCOPE_LIBRARY -u LUMISCOPE_CLI PYTHONPATH="$python_dir" PYTHONDONTWRITEBYTECODE=1 \
  /usr/bin/python3 "$work/use_package.py" "$prefix" "$cascade") || fail "the installed Python package does not work"

# Installed in the configured prefix (staged with DESTDIR), the package lies in a directory that
# Debian's python3 searches with nothing set in the environment (for /usr/local its posix_local
# scheme's lib/python3.X/dist-packages), and imports from there: the staged prefix is mounted
# over the configured one in a mount namespace of its own, where the system allows one.
stage=$work/stage
DESTDIR=$stage "$cmake" --install "$build" > "$work/install-staged.log"
staged_init=$(find "$stage$configured_prefix" -path '*/lumiscope/__init__.py')
[ -n "$staged_init" ] || fail "no Python package under $configured_prefix"
installed_dir=${staged_init#"$stage"}
installed_dir=$(dirname "$(dirname "$installed_dir")")
(cd "$work" && env -u PYTHONPATH -u PYTHONHOME -u PYTHONUSERBASE /usr/bin/python3 -c \
  'import sys; sys.exit(sys.argv[1] not in sys.path)' "$installed_dir") ||
  fail "python3 does not search $installed_dir, where the package went under $configured_prefix"
if [ "$configured_prefix" != /usr ] && unshare --mount true 2> /dev/null; then
  (cd "$work" && env -u LUMISCOPE_LIBRARY -u LUMISCOPE_CLI -u PYTHONPATH -u PYTHONHOME PYTHONDONTWRITEBYTECODE=1 \
    unshare --mount sh -c 'mount --bind "$1$2" "$2" && exec /usr/bin/python3 "$3" "$2" "$4"' sh \
    "$stage" "$configured_prefix" "$work/use_package.py" "$cascade") ||
    fail "import lumiscope from $configured_prefix with nothing set does not work"
else
  echo "check: no mount namespace here: import from $configured_prefix itself not tried"
fi

# lumiscope batch runs the installed package's lumiscope.batch.
(cd "$work" && env -u LUMISCOPE_LIBRARY -u LUMISCOPE_CLI -u PYTHONPATH PYTHONDONTWRITEBYTECODE=1 \
  "$prefix/bin/lumiscope" batch --help) | grep -q -- '--scheduler ADDRESS' ||
  fail "lumiscope batch does not run the installed package"

# The installed tool finds the installed library wherever the prefix is.
"$prefix/bin/lumiscope" --version
echo "installed package: ok"
