#!/usr/bin/env bash
# Installs a build into a temporary prefix and runs the installed plugins from there, as a user
# would: GStreamer finds the element in the prefix's plugin directory, and FFmpeg the frei0r
# filter, and both find the installed library (not the build's) through their RPATH.
#   installed_plugins.sh BUILD_DIR GST_PLUGIN_DIR FREI0R_PLUGIN_DIR   (the two relative to the prefix)
set -euo pipefail
build=$1
gst_dir=$2
frei0r_dir=$3
cmake=${CMAKE_COMMAND:-cmake}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "installed_plugins: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" > "$work/install.log"
[ -f "$prefix/$gst_dir/libgstlumiscope.so" ] || fail "no libgstlumiscope.so in $prefix/$gst_dir"
[ -f "$prefix/$frei0r_dir/lumiscope.so" ] || fail "no lumiscope.so in $prefix/$frei0r_dir"

# The installed modules load the installed library.
library=$(realpath "$(find "$prefix" -name 'liblumiscope.so.0')")
for module in "$prefix/$gst_dir/libgstlumiscope.so" "$prefix/$frei0r_dir/lumiscope.so"; do
  resolved=$(ldd "$module" | sed -n 's/.*liblumiscope\.so\.0 => \([^ ]*\).*/\1/p')
  [ "$(realpath "$resolved")" = "$library" ] ||
    fail "$module resolves liblumiscope.so.0 to '$resolved', not $library"
done

export GST_REGISTRY_1_0=$work/registry.bin GST_PLUGIN_PATH=$prefix/$gst_dir
inspect=$(gst-inspect-1.0 lumiscope) || fail "gst-inspect-1.0 does not find the installed element"
grep -Eq '^  License +MIT/X11$' <<< "$inspect" || fail "the installed plugin names no MIT licence"
for property in cascade min-face-factor view colormap overlay threads min-neighbors qos; do
  grep -q "^  $property " <<< "$inspect" || fail "gst-inspect-1.0 does not list the property $property"
done
gst-launch-1.0 -q videotestsrc num-buffers=2 ! video/x-raw,width=64,height=48 ! videoconvert ! \
  lumiscope ! videoconvert ! fakesink || fail "a pipeline with the installed element failed"

FREI0R_PATH=$prefix/$frei0r_dir ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=64x48:duration=0.1 \
  -vf 'frei0r=lumiscope:4|0.5' -f null - || fail "ffmpeg cannot run the installed frei0r filter"
