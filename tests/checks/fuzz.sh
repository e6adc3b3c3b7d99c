#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/Fuzz*.cpp) with clang into build/fuzz and runs each for a
# bounded time; a crash or a sanitizer report fails the check. A target that records its own seeds
# from a sim run (it reads KESTREL_FUZZ_RECORD) records them afresh first, so its seeds are always
# what the sim answers today.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/tools/dev/needs.bash"
require_tools clang clang++ cmake ninja
OUT=$ROOT/build/fuzz
SECONDS_EACH=${KESTREL_FUZZ_SECONDS:-10}
JOBS=${KESTREL_JOBS:-2}

if [ ! -f "$OUT/build.ninja" ]; then
  cmake -S "$ROOT/fuzz" -B "$OUT" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
fi
cmake --build "$OUT" -j "$JOBS"

# One target: its seeds, then its bounded run; the outcome goes to $OUT/NAME.result.
fuzz_target() {
  local src=$1 name corpus seeds=()
  name=$(basename "$src" .cpp)
  corpus=$OUT/corpus/$name
  mkdir -p "$corpus"
  [ -d "$ROOT/fuzz/corpus/$name" ] && seeds+=("$ROOT/fuzz/corpus/$name")
  if grep -q KESTREL_FUZZ_RECORD "$src"; then
    rm -rf "$OUT/seeds/$name"
    if ! (cd "$OUT" && KESTREL_FUZZ_RECORD="$OUT/seeds/$name" "./$name" >"$OUT/$name.record.log" 2>&1); then
      { echo "fuzz: $name could not record its seeds:"; tail -20 "$OUT/$name.record.log"; } >"$OUT/$name.result"
      return 1
    fi
    seeds+=("$OUT/seeds/$name")
  fi
  if ! (cd "$OUT" && "./$name" -max_total_time="$SECONDS_EACH" -timeout=20 -rss_limit_mb=4096 -max_len=20000 -print_final_stats=0 \
        "$corpus" "${seeds[@]}" >"$OUT/$name.log" 2>&1); then
    { echo "fuzz: $name FAILED; the tail of $OUT/$name.log:"; tail -40 "$OUT/$name.log"; } >"$OUT/$name.result"
    return 1
  fi
  { echo "fuzz: $name for ${SECONDS_EACH}s"; grep -E '^#[0-9]+.*(DONE|pulse)' "$OUT/$name.log" | tail -1; } >"$OUT/$name.result" || true
}

# The targets run side by side, one a core: each is single-threaded.
names=()
for src in "$ROOT"/fuzz/Fuzz*.cpp; do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
  name=$(basename "$src" .cpp)
  names+=("$name")
  rm -f "$OUT/$name.ok"
  (fuzz_target "$src" && touch "$OUT/$name.ok") &
done
wait || true
status=0
for name in "${names[@]}"; do
  if [ -f "$OUT/$name.ok" ]; then cat "$OUT/$name.result"; else status=1; cat "$OUT/$name.result" >&2 2>/dev/null || echo "fuzz: $name ended without a result" >&2; fi
done
exit $status
