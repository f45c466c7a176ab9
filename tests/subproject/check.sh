#!/usr/bin/env bash
# Builds a parent project that add_subdirectory()s the checkout and links lumiscope::lumiscope, as
# a host vendoring the library would, and runs its program. Only the library and the program may
# be built: lumiscope's tests, benchmarks, fuzz targets and tool stay off, its compile flags stay
# its own, and installing the parent installs nothing of lumiscope's.
#   check.sh CHECKOUT
set -euo pipefail
checkout=$1
here=$(cd "$(dirname "$0")" && pwd)
cmake=${CMAKE_COMMAND:-cmake}
jobs=${LUMISCOPE_SUBPROJECT_JOBS:-4}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build=$work/build

fail() { echo "check: $*" >&2; exit 1; }

"$cmake" -S "$here" -B "$build" -G Ninja -DLUMISCOPE_CHECKOUT="$checkout" > "$work/configure.log" ||
  { cat "$work/configure.log"; fail "configuring the parent project failed"; }
for dir in tests bench fuzz tools; do
  [ ! -e "$build/lumiscope/$dir" ] || fail "the parent project configured lumiscope's $dir/"
done
# Linking lumiscope::lumiscope brings the header's directory, not the flags lumiscope builds with.
app_command=$(ninja -C "$build" -t commands app | grep -F 'app.c')
for flag in -Wall -Wextra -Werror -ffp-contract -fno-fast-math -ffile-prefix-map -fvisibility; do
  [[ "$app_command" != *"$flag"* ]] || fail "lumiscope::lumiscope gives its users $flag: $app_command"
done
"$cmake" --build "$build" --parallel "$jobs" > "$work/build.log" ||
  { cat "$work/build.log"; fail "building the parent project failed"; }
"$build/app"

"$cmake" --install "$build" --prefix "$work/prefix" > "$work/install.log"
installed=$(find "$work/prefix" -type f 2>/dev/null || true)
[ -z "$installed" ] || fail "installing the parent project installed lumiscope's files: $installed"
echo "subproject: ok"
