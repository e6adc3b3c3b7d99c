#!/usr/bin/env bash
# kestrel-ata-bench takes its arguments by position: asked for help it prints the usage and ends
# with 0; any argument it cannot use ends with the reason, the usage and 2 (never an abort); a short
# run downloads the image.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BENCH=${KESTREL_BUILD:-$ROOT/build/linux}/tools/ata-bench/kestrel-ata-bench
[ -x "$BENCH" ] || { echo "ata-bench.sh: $BENCH is missing (build the linux preset first)" >&2; exit 1; }
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
fail=0

out=$("$BENCH" --help 2>&1) && code=0 || code=$?
if [ "$code" != 0 ] || ! grep -q '^Usage:' <<<"$out"; then echo "FAIL: --help ended with $code" >&2; fail=1; fi

for args in "bogus" "--frobnicate" "ata 0" "ata 256" "ata x" "ata 1 $state/none" "ata 1 $state extra"; do
  # shellcheck disable=SC2086
  out=$("$BENCH" $args 2>&1) && code=0 || code=$?
  if [ "$code" != 2 ] || ! grep -q '^Usage:' <<<"$out"; then
    echo "FAIL: '$args' ended with $code (2 and the usage expected)" >&2
    fail=1
  fi
done

out=$("$BENCH" sat 64 "$state" 2>&1) && code=0 || code=$?
if [ "$code" != 0 ] || ! grep -q '0 failed, revision KS2.00A' <<<"$out"; then echo "FAIL: sat 64: $code: $out" >&2; fail=1; fi
[ "$fail" = 0 ] && echo "ata-bench: usage and errors end cleanly; sat at 64 sectors a command: ${out##*: }"
exit $fail
