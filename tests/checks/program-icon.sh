#!/usr/bin/env bash
# The program's own icon is the executable's first icon group, the one Explorer shows for the file
# (its images from 16 to 256 pixels), and the drive list's two icons stay after it at their ids.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/tools/dev/needs.bash"
require_tools python3
started=$(date +%s)
fail=0
check() {
  local what=$1; shift
  if "$@"; then echo "  ok    $what"; else echo "  FAIL  $what"; fail=1; fi
}

for exe in "${KESTREL_BUILD_WIN64:-$ROOT/build/win64}/kestrel.exe" "${KESTREL_BUILD_WIN32:-$ROOT/build/win32}/kestrel.exe"; do
  [ -f "$exe" ] || { echo "program-icon: $exe is not built, skipped"; continue; }
  groups=$(python3 "$ROOT/tests/checks/pe-icons.py" "$exe") || { check "$exe: the resource directory reads" false; continue; }
  echo "$exe:"; sed 's/^/        group /' <<<"$groups"
  first=$(head -n 1 <<<"$groups")
  check "the first icon group is the program's (100), 16 to 256 pixels (got \"$first\")" \
    test "$first" = "100 16x16 20x20 24x24 32x32 40x40 48x48 64x64 256x256"
  check "the list icons follow: 110 (not eligible) and 111 (eligible), 30 pixels and up" \
    test "$(sed -n '2,3p' <<<"$groups" | cut -d' ' -f1,2 | tr '\n' ' ')" = "110 30x30 111 30x30 "
done
echo "program-icon: $(( $(date +%s) - started )) s"
exit $fail
