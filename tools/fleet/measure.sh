#!/usr/bin/env bash
# The fleet rehearsal's figure: one package rehearsed on the machine files of sim/machines and on
# generated variants of them (tools/fleet/make-variants.py), with the optimized tools
# (cmake --preset linux-tools && cmake --build build/linux-tools). Prints a summary of the table and
# the wall time; the table itself stays in the work folder it names.
#   tools/fleet/measure.sh [COUNT] [JOBS]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${KESTREL_BUILD:-$ROOT/build/linux-tools}
PACK=$BUILD/kestrel-pack
COUNT=${1:-1000}
JOBS=${2:-2}
[ -x "$PACK" ] || { echo "measure.sh: $PACK is missing (build the linux-tools preset)" >&2; exit 1; }
WORK=$(mktemp -d /tmp/kestrel-fleet-XXXXXX)
cd "$WORK"
python3 "$ROOT/tools/fleet/make-variants.py" --out fleet --count "$COUNT" --with-machines
. "$ROOT/tools/fleet/fleet-package.bash"
fleet_package "$PACK" "$BUILD/kestrel-sim"
start=$(date +%s.%N)
code=0
/usr/bin/time -f "%e s wall, %U s user, %S s system, %M KiB at most in one process" -o time.txt \
  "$PACK" rehearse --package package --machines fleet --jobs "$JOBS" --json -- /S >table.json 2>rehearse.err || code=$?
end=$(date +%s.%N)
"$PACK" rehearse --package package --machines fleet --jobs "$JOBS" -- /S >table.txt 2>/dev/null || true
python3 - "$start" "$end" "$code" "$JOBS" <<'PY'
import collections, json, sys
start, end, code, jobs = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3], sys.argv[4]
j = json.load(open("table.json"))
ms = j["machines"]
print("%d machines, %s at a time: %.1f s wall; the rehearsal ended with %s" % (len(ms), jobs, end - start, code))
print("time: " + open("time.txt").read().strip())
by = collections.Counter(m["exit_code"] for m in ms)
print("exit codes: " + ", ".join("%d x %d (%s)" % (n, c, next(m["meaning"] for m in ms if m["exit_code"] == c)) for c, n in sorted(by.items())))
routes = collections.defaultdict(collections.Counter)
for m in ms:
    route = m["machine"].split("-")[1] if m["machine"].startswith("v") else "machine file"
    if m["machine"].startswith("v"):
        route = "-".join(m["machine"].split("-")[1:3])
    routes[route][m["exit_code"]] += 1
for r, c in sorted(routes.items()):
    print("  %-14s %s" % (r, ", ".join("%d x %d" % (n, code) for code, n in sorted(c.items()))))
updated = sum(1 for m in ms for d in m["drives"] if d["updates"] and d["revision_after"] == d["target"])
planned = sum(1 for m in ms for d in m["drives"] if d["updates"])
print("drives the runs would update: %d; showing the target revision afterwards: %d" % (planned, updated))
ok_but_old = [m["machine"] for m in ms if m["exit_code"] == 0 and any(d["updates"] and d["revision_after"] != d["target"] for d in m["drives"])]
print("exit 0 with an updated drive not on its target: %d %s" % (len(ok_but_old), ok_but_old[:5]))
PY
echo "work folder: $WORK (table.txt, table.json)"
