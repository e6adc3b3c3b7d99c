#!/usr/bin/env bash
# The layers depend one way, as the table in docs/architecture.md says: every `#include "folder/..."`
# of the project's own folders must be allowed by the most specific row for the including file.
# A folder of sources that no row covers fails too, so a new layer cannot slip past the table.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/tools/dev/needs.bash"
require_tools python3 git
cd "$ROOT"
python3 - <<'PY'
import os, re, subprocess, sys

doc = open("docs/architecture.md", encoding="utf-8").read()
m = re.search(r"<!-- layers -->(.*?)<!-- /layers -->", doc, re.S)
if not m:
    sys.exit("layers: docs/architecture.md has no layer table")
rows = {}
for line in m.group(1).splitlines():
    cells = [c.strip() for c in line.strip().strip("|").split("|")]
    if len(cells) == 2 and cells[0].startswith("`"):
        rows[cells[0].strip("`")] = {x.strip() for x in cells[1].split(",")}
layers = {r.split("/")[0] for r in rows}

files = subprocess.run(["git", "ls-files", "*.cpp", "*.h", "*.c", "*.cpp.in"], capture_output=True, text=True,
                       check=True).stdout.split()
bad = []
include = re.compile(r'^\s*#\s*include\s*"([A-Za-z0-9_]+)/')
for f in files:
    row = max((r for r in rows if f.startswith(r)), key=len, default=None)
    if row is None:
        bad.append(f"{f}: no row of the layer table covers this folder")
        continue
    for n, line in enumerate(open(f, encoding="utf-8", errors="replace"), 1):
        mm = include.match(line)
        if mm and mm.group(1) in layers and mm.group(1) not in rows[row]:
            bad.append(f"{f}:{n}: {row} may not include {mm.group(1)}/ ({line.strip()})")
if bad:
    print("layers: includes against the layer table of docs/architecture.md:", file=sys.stderr)
    print("\n".join(bad), file=sys.stderr)
    sys.exit(1)
print(f"layers: {len(files)} files, every include follows the layer table ({len(rows)} rows)")
PY
