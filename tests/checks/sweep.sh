#!/usr/bin/env bash
# The sampled fault sweep: every fault point of the NVMe inbox update, a fixed sample of every other
# road's (tests/scenarios/sweep.py --sample, docs/scenarios.md "The fault sweep"), on the linux build.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/tools/dev/needs.bash"
require_tools python3
BUILD=${KESTREL_BUILD:-$ROOT/build/linux}
[ -x "$BUILD/kestrel-sim" ] && [ -x "$BUILD/kestrel-pack" ] || { echo "sweep.sh: build the linux preset first" >&2; exit 1; }
python3 "$ROOT/tests/scenarios/sweep.py" --build "$BUILD" --sample
