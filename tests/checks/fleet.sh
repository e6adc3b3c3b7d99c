#!/usr/bin/env bash
# Capture every machine file of sim/machines with kestrel-diag capture (as it is and anonymized),
# rehearse one package on the three fleets with kestrel-pack rehearse --machines, and check that
# every captured machine ends the packed update with its original's exit code; the fleet table,
# its total, its JSON and its exit code as an administrator reads them.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/tools/dev/needs.bash"
require_tools python3
BUILD=${KESTREL_BUILD:-$ROOT/build/linux}
PACK=$BUILD/kestrel-pack
DIAG=$BUILD/tools/diag/kestrel-diag
[ -x "$PACK" ] && [ -x "$DIAG" ] || { echo "fleet.sh: build the linux preset first" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
fail() { echo "fleet.sh: FAIL: $*" >&2; exit 1; }
started=$(date +%s.%N)

mkdir captured anonymized
for m in "$ROOT"/sim/machines/*.json; do
  n=$(basename "$m")
  KESTREL_SIM_MACHINE=$m "$DIAG" capture --out "captured/$n" 2>>capture.err || { cat capture.err >&2; fail "capture of $n"; }
  KESTREL_SIM_MACHINE=$m "$DIAG" capture --anonymize --out "anonymized/$n" 2>>capture.err || { cat capture.err >&2; fail "anonymized capture of $n"; }
done
echo "  ok    $(ls captured | wc -l) machine files captured, as they are and anonymized"

. "$ROOT/tools/fleet/fleet-package.bash"
fleet_package "$PACK" "$BUILD/kestrel-sim"

# The same package on the three fleets; every code expected here, so each ends with 0.
for fleet in "$ROOT/sim/machines" captured anonymized; do
  name=$(basename "$fleet")
  "$PACK" rehearse --package package --machines "$fleet" --jobs 2 --json --expect 0,1,2,3,4,7,8,11,255 -- /S >"$name.json" 2>"$name.err" ||
    { cat "$name.err" "$name.json" >&2; fail "rehearse on $name ended with $?"; }
done
python3 - <<'PY'
import json
rows = {}
for fleet in ("machines", "captured", "anonymized"):
    j = json.load(open(fleet + ".json"))
    rows[fleet] = {m["machine"]: m for m in j["machines"]}
    assert j["total"]["machines"] == len(j["machines"]) == len(rows["machines"]), fleet
    assert j["total"]["unexpected"] == 0, (fleet, j["total"])
for name, want in rows["machines"].items():
    for fleet in ("captured", "anonymized"):
        got = rows[fleet][name]
        assert got["exit_code"] == want["exit_code"], (fleet, name, got["exit_code"], want["exit_code"])
        # What the program concludes of the drives: the same models, revisions, eligibility and
        # targets, and the same revisions after the run.
        key = lambda d: (d["model"], d["revision"], d["route"], d["eligible"], d["updates"], d["target"], d["revision_after"])
        assert [key(d) for d in got["drives"]] == [key(d) for d in want["drives"]], (fleet, name, got["drives"], want["drives"])
    print("  ok    %-28s exit %3d on the original, the capture and the anonymized capture" % (name, want["exit_code"]))
d = rows["machines"]["default.json"]
assert d["exit_code"] == 0 and d["drives"][0]["updates"] and d["drives"][0]["revision_after"] == "KS6R0200", d
anon = {d["serial"] for m in rows["anonymized"].values() for d in m["drives"]}
orig = {d["serial"] for m in rows["machines"].values() for d in m["drives"]}
assert not (anon & orig - {""}), anon & orig
PY

# The table an administrator reads: a row per machine, a total, and a non-zero end when any machine
# ends with a code not expected (the default expects 0).
code=0
"$PACK" rehearse --package package --machines "$ROOT/sim/machines" -- /S >table.txt 2>table.err || code=$?
n=$(ls "$ROOT"/sim/machines/*.json | wc -l)
[ "$(wc -l <table.txt)" = $((n + 2)) ] || { cat table.txt >&2; fail "the table is not a header, $n rows and a total"; }
grep -q '^  default.json  *0 success  *KESTREL KS600 512GB KS6R0100  *KESTREL KS600 512GB KS6R0100 -> KS6R0200, now KS6R0200$' table.txt ||
  { cat table.txt >&2; fail "the default machine's row"; }
grep -q "^total: $n machine(s): .* not as expected (expected: 0); " table.txt || { cat table.txt >&2; fail "the total line"; }
if python3 -c 'import json,sys; sys.exit(0 if all(m["exit_code"] == 0 for m in json.load(open("machines.json"))["machines"]) else 1)'; then
  [ "$code" = 0 ] || fail "every machine ended with 0, the fleet with $code"
else
  [ "$code" = 1 ] || fail "a machine ended with a code not expected, the fleet with $code (expected 1)"
  grep -q '^! ' table.txt || fail "no row is marked as not expected"
fi
echo "  ok    the table: $n rows and a total; the fleet ends with $code"

# Refusals of the rehearsal itself: 125, a code the program never returns.
mkdir empty
for args in "--machines empty" "--machines $ROOT/sim/machines --expect 0,x" "--machines $ROOT/sim/machines --expect 256"; do
  c=0
  # shellcheck disable=SC2086
  "$PACK" rehearse --package package $args -- /S >refused.out 2>&1 || c=$?
  [ "$c" = 125 ] || { cat refused.out >&2; fail "rehearse $args ended with $c, not 125"; }
done
echo "  ok    an empty folder and a bad --expect are refused (125)"
echo "fleet.sh: ok ($(python3 -c "import time; print('%.1f' % (time.time() - $started))") s)"
