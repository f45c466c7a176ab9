#!/usr/bin/env bash
# make demo's closing list names every file the demo writes, and its counts read "1 group",
# "2 groups".
#
#   tests/demo/check.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$source/scripts/demo" "$(realpath "$build")" "$work/demo" >"$work/listing" 2>"$work/err" || {
  cat "$work/err" >&2
  exit 1
}
status=0
written=$(cd "$work/demo" && find . -type f | sed 's|^\./||' | sort)
[ -n "$written" ] || { echo "demo: nothing written" >&2; exit 1; }
while IFS= read -r file; do
  if ! grep -qE "^ +$(printf '%s' "$file" | sed 's/[.]/[.]/g')( |$)" "$work/listing"; then
    echo "demo: $file is written but not in the list" >&2
    status=1
  fi
done <<<"$written"
if grep -E '(^|[^0-9.])1 (groups|window sizes|accepted windows|detections)\b' "$work/listing" >&2; then
  echo "demo: a count of 1 with a plural" >&2
  status=1
fi
exit $status
