#!/usr/bin/env bash
# Interactive updates under Wine, driven as a person drives them: kestrel-sim.exe (the real Win32
# window over a simulated machine), packed with a demonstration package for the machine's SATA
# drive. Three runs share one prefix:
#  1. the mouse: xdotool opens the drive list and picks the drive, clicks Update and answers the box
#     "Flash finished !" with a click on its OK button. Screenshots build/screens/update-*.png
#     (before, the list, during the download, while the drive restarts, finished), pixels read back.
#     Exit code 0, the drive on the new revision, the run's end in the debug log archive.
#  2. the idle window closed with Alt+F4, on a machine with two eligible drives: exit code 11,
#     nothing written (keyboard-idle.png).
#  3. the keyboard alone, on the same machine: the focus starts on the list, Up chooses the first
#     drive, Tab goes to Update, Enter starts it; while the image goes down the arrow keys, a click
#     on the list's place, Esc and Alt+F4 change nothing; Enter answers "Flash finished !". Exit code
#     0, the chosen drive updated and confirmed by the rescan, the other one untouched
#     (keyboard-*.png).
# The simulator's clock is real here, so the progress can be caught part-way.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/tools/dev/needs.bash"
require_tools xdotool import convert python3
BUILD=${KESTREL_BUILD_WIN64:-$ROOT/build/win64}
PACK=${KESTREL_BUILD:-$ROOT/build/linux}/kestrel-pack
SCREENS=${KESTREL_SCREENS:-$ROOT/build/screens}
PIX="python3 $ROOT/tests/checks/window-pixels.py"

. "$ROOT/tests/checks/wine-env.bash"
wine_display "$@"

for f in "$BUILD/kestrel-sim.exe" "$PACK"; do
  [ -f "$f" ] || { echo "update-wine.sh: $f is missing (build the linux and win64 presets first)" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/kestrel-update-wine.XXXXXX)

# The demonstration package of ./dev demo: the default machine's KESTREL KS600 512GB, KS6R0100 to
# KS6R0200, packed into the x64 simulator (it carries the same package block as kestrel.exe).
"$PACK" sim-image --model "KESTREL KS600*" --revision KS6R0200 --ext-revision S6R0200 --out "$WORK/fw-ks600.bin" >/dev/null
cat > "$WORK/demo.json" <<'JSON'
{ "builder": "DEMO", "version": "v2.0.0.0", "phone": "555-0100", "title": "Kestrel SSD Update",
  "build_date": "2026/12/10", "model": "KESTREL KS600",
  "options": {"bReBoot": true, "bNFlashAuto": true, "bWindowsFlash": true},
  "images": [{"file": "fw-ks600.bin", "NEW_FW": "KS6R0200", "FW_EXT": "S6R0200",
              "constraints": [{"CMODEL": "KESTREL KS600 512GB", "START": "KS6R01", "END": "KS6R02"}]}] }
JSON
exe=$WORK/KestrelUpdate-sim.exe
"$PACK" build --template "$BUILD/kestrel-sim.exe" --manifest "$WORK/demo.json" --out "$exe" >/dev/null
check "the packed kestrel-sim.exe carries the package" bash -c "'$PACK' show '$exe' | grep -q '^  title: \"Kestrel SSD Update\"'"

# The machine of runs 2 and 3: the default one with a second KS600 at target 1 (its own device
# node and serial number), so the list holds two eligible drives and a third, ineligible one.
python3 - "$ROOT/sim/machines/default.json" "$WORK/two-drives.json" <<'PY'
import copy, json, sys
m = json.load(open(sys.argv[1]))
first = m["disks"][0]
second = copy.deepcopy(first)
node = copy.deepcopy(next(n for n in m["device_tree"]["nodes"] if n["id"] == first["node"]))
node["id"] = first["node"][:-6] + "000100"
m["device_tree"]["nodes"].append(node)
second["node"] = node["id"]
second["path"] = first["path"].replace("&000000#", "&000100#")
second["scsi_address"]["target"] = 1
second["serial_number"] = second["drive"]["serial"] = "KS6A26130000456"
second["device_number"] = 2
second["drive"].pop("faults", None)
m["disks"].insert(1, second)
json.dump(m, open(sys.argv[2], "w"), indent=1)
PY

wine_prefix update-wine "$WORK"
wine_undecorated
mkdir -p "$SCREENS"
rm -f "$SCREENS"/update-*.png "$SCREENS"/keyboard-*.png

# start_run NAME [MACHINE]: the packed program on a fresh state folder $WORK/NAME (and the machine
# file, else the default machine), in the background; its debug log while it runs and the archive
# its exit packs the log into (docs/sim-machine.md).
start_run() {
  RUN=$WORK/$1
  state=$RUN/state
  mkdir -p "$state"
  log=$state/files/C/Users/Operator/AppData/Local/Temp/KestrelLog.txt
  zip=$state/files/C/Users/Operator/AppData/Local/KestrelLog.zip
  (cd "$WORK" && KESTREL_SIM_STATE="$state" KESTREL_SIM_MACHINE="${2:-}" KESTREL_SIM_CLOCK=real timeout 90 wine "$exe" \
     >"$RUN/run.out" 2>"$RUN/run.err" && echo 0 >"$RUN/run.rc" || echo $? >"$RUN/run.rc") &
  runner=$!
  run_started=$(date +%s)
}
# end_run: waits up to 5 s for the run's end; a run that does not end is killed. RC: its exit code.
end_run() {
  local i
  for i in $(seq 1 50); do [ -s "$RUN/run.rc" ] && break; sleep 0.1; done
  [ -s "$RUN/run.rc" ] || timeout 20 wineserver -k >/dev/null 2>&1 || true
  wait "$runner" 2>/dev/null || true
  RC=$(cat "$RUN/run.rc" 2>/dev/null || echo none)
  echo "  ($1: $(( $(date +%s) - run_started )) s)"
}
logcount() { grep -c -F -- "$1" "$log" 2>/dev/null || true; }
haslog() { [ "$(logcount "$1")" -gt 0 ]; }
archived_log() { python3 -c 'import sys,zipfile; sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read("KestrelLog.txt", pwd=b"MOSSGATE").decode("latin-1"))' "$zip" 2>/dev/null || true; }
revision() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]]["revision"])' "$state/drives.json" "$1" 2>/dev/null || echo unchanged; }
show_output() {
  echo "--- the program's standard output and error"
  cat "$RUN/run.out" "$RUN/run.err" 2>/dev/null | tail -n 20
}

# geometry WINDOW: the window's place and size on the screen, frame included (WX WY WW WH).
geometry() {
  local WINDOW X="" Y="" WIDTH="" HEIGHT="" SCREEN g
  g=$(xdotool getwindowgeometry --shell "$1" 2>/dev/null) || return 1
  eval "$g"
  [ -n "$X" ] && [ -n "$Y" ] && [ -n "$WIDTH" ] && [ -n "$HEIGHT" ] || return 1
  WX=$X WY=$Y WW=$WIDTH WH=$HEIGHT
}
# shoot NAME [WINDOW...]: the screen around the main window (and the other windows named), saved as
# $SHOTS-NAME.png; SX SY is the screen place of its top-left corner.
SHOTS=update
shoot() {
  local name=$1 x0 y0 x1 y1 w; shift
  geometry "$main" || return 1
  x0=$WX y0=$WY x1=$((WX + WW)) y1=$((WY + WH))
  for w in "$@"; do
    geometry "$w" || continue
    ((WX < x0)) && x0=$WX; ((WY < y0)) && y0=$WY
    ((WX + WW > x1)) && x1=$((WX + WW)); ((WY + WH > y1)) && y1=$((WY + WH))
  done
  import -window root -crop "$((x1 - x0))x$((y1 - y0))+$x0+$y0" +repage "$SCREENS/$SHOTS-$name.png"
  SX=$x0 SY=$y0 SHOT=$SCREENS/$SHOTS-$name.png
}
# Pixels of the last screenshot, in the main window's client coordinates.
at() { $PIX at "$SHOT" $((CX - SX + $1)) $((CY - SY + $2)); }
has() { $PIX has "$SHOT" $((CX - SX + $1)) $((CY - SY + $2)) "$3" "$4" "$5" "${6:-0}"; }
click() { xdotool mousemove "$1" "$2" click 1; }
# need DESCRIPTION CONDITION...: a check the rest of the drive depends on; returns 1 when it fails.
need() { local what=$1; shift; if "$@"; then check "$what" true; else check "$what" false; return 1; fi; }
# bar_end: the right-most pixel of the progress bar (client 8,141 320 x 16) in its fill colour,
# as a client x (8: nothing filled).
bar_end() { echo $((9 + $($PIX extent "$SHOT" $((CX - SX + 9)) $((CY - SY + 149)) 318 "$fill" 40))); }

# main_window: waits for the main window, sets main and its client area's place CX CY.
main_window() {
  main=$(timeout 40 xdotool search --sync --name '^Kestrel SSD Update \(v2\.0\.0\.0\)$' 2>/dev/null | head -n 1 || true)
  need "the main window shows, captioned \"Kestrel SSD Update (v2.0.0.0)\"" test -n "$main" || return 1
  # The 449 x 190 client area inside the frame Wine draws: an even border, the caption above.
  geometry "$main" || { check "xdotool reads where the main window lies" false; return 1; }
  local border=$(((WW - 449) / 2))
  CX=$((WX + border)) CY=$((WY + WH - 190 - border))
  echo "  main window at $WX,$WY size ${WW}x$WH, client area at $CX,$CY"
  check "the client area is 449 x 190 inside an even frame" test $((WW - 2 * border)) -eq 449
}
# painted NAME: screenshots until the update line's orange new revision shows (painting follows the
# show).
painted() {
  local i
  for i in $(seq 1 50); do
    shoot "$1" && has 150 141 290 17 FF8000 && return 0
    sleep 0.2
  done
  return 1
}
# info_box: waits for the box "Information" ("Flash finished !"); its place in BX BY BW BH.
info_box() {
  box=$(timeout 40 xdotool search --sync --name '^Information$' 2>/dev/null | head -n 1 || true)
  need "the box \"Information\" shows" test -n "$box" || return 1
  geometry "$box" || { check "xdotool reads where the box lies" false; return 1; }
  BX=$WX BY=$WY BW=$WW BH=$WH
}

echo "run 1: the mouse"
start_run mouse
mouse() {
  main_window || return 1

  # Before: the drive listed and selected, the update line "It will be updated from KS6R0100 To
  # KS6R0200" (the new revision orange).
  local i
  painted before
  check "before: the new revision in the update line is orange" has 150 141 290 17 FF8000
  check "before: the old revision is navy" has 150 141 150 17 000080
  check "before: the eligible drive's icon (green) at the item's left" \
    $PIX green "$SHOT" $((CX - SX + 21)) $((CY - SY + 99)) 30 30
  check "before: the Update button's text is drawn (dark navy)" has 368 150 73 33 102E50 40
  local sel; sel=$(at 400 100)
  check "before: the drive is selected (the list's selection gradient, #$sel)" test "$sel" = F2F2FF

  # Open the list (its arrow at the right end) and pick the drive: the program hears the choice.
  local chosen; chosen=$(logcount "cboDrivesChange: 1,")
  click $((CX + 430)) $((CY + 112))
  local list=""
  for i in $(seq 1 30); do
    list=$(xdotool search --onlyvisible --name '' 2>/dev/null | while read -r w; do
      [ "$w" = "$main" ] && continue
      geometry "$w" || continue
      [ "$WH" -gt 10 ] && [ "$WY" -ge $((CY + 120)) ] && [ "$WY" -le $((CY + 135)) ] && echo "$w"
    done | head -n 1)
    [ -n "$list" ] && break
    sleep 0.1
  done
  need "the drive list drops down below the field" test -n "$list" || return 1
  sleep 0.3
  shoot list "$list"
  geometry "$list" || { check "xdotool reads where the dropped list lies" false; return 1; }
  check "the dropped list holds the drive with its green icon" \
    $PIX green "$SHOT" $((WX - SX + 10)) $((WY - SY + 1)) 30 28
  click $((WX + WW / 2)) $((WY + 15))
  for i in $(seq 1 30); do [ "$(logcount "cboDrivesChange: 1,")" -gt "$chosen" ] && break; sleep 0.1; done
  check "the program takes the picked drive (cboDrivesChange in the log)" test "$(logcount "cboDrivesChange: 1,")" -gt "$chosen"

  # Update: the status line "FW updating ..." replaces the list, the bar fills while the image goes
  # down; the log tells when the download has ended.
  sleep 0.3
  click $((CX + 404)) $((CY + 166))
  # The download takes about two seconds: keep the last shot taken inside it, until the bar is
  # a fair way on.
  local end=0 got=0
  fill=""
  for i in $(seq 1 60); do
    if haslog "Flash FW START" && ! haslog "End of Download FW image"; then
      shoot try
      if ! haslog "End of Download FW image"; then
        [ -z "$fill" ] && fill=$(at 10 149)
        got=$(bar_end)
        if [ "$got" -gt 30 ]; then
          end=$got
          mv "$SHOT" "$SCREENS/update-during.png"
          [ "$end" -ge 60 ] && break
        fi
      fi
    elif haslog "End of Download FW image"; then
      break
    fi
    sleep 0.1
  done
  rm -f "$SCREENS/update-try.png"
  SHOT=$SCREENS/update-during.png
  check "during: caught while the image goes down (\"FW updating ...\"), the bar filled to x=$end" test "$end" -gt 30 -a "$end" -lt 300
  check "during: the bar's fill (#$fill) is not the window's background" test -n "$fill" -a "$fill" != "$(at 200 180)"
  check "during: the status line shows the disabled gradient" test "$(at 400 100)" = FFF2E0
  check "during: the status text is drawn in black" has 100 96 250 32 000000
  check "during: the update line is hidden (no orange revision)" bash -c "! $PIX has '$SHOT' $((CX - SX + 150)) $((CY - SY + 141)) 290 17 FF8000"
  check "during: the Update button is disabled (its text is not dark navy)" bash -c "! $PIX has '$SHOT' $((CX - SX + 368)) $((CY - SY + 150)) 73 33 102E50 40"

  # The drive restarts with its new firmware: "Wait for device to be ready ...", the bar further on.
  for i in $(seq 1 60); do
    haslog "End of Download FW image" && break
    sleep 0.1
  done
  sleep 1
  local before=$end
  if ! haslog "SCAN DEVICES"; then
    shoot waiting
    end=$(bar_end)
    check "waiting: the drive restarts, the bar is further on (x=$end > $before)" test "$end" -gt "$before" -a "$end" -lt 327
  else
    check "waiting: caught before the rescan" false
  fi

  # Finished: the box "Flash finished !" over the window with its bar full.
  local mx my mw mh
  geometry "$main" || { check "xdotool reads where the main window lies" false; return 1; }
  mx=$WX my=$WY mw=$WW mh=$WH
  info_box || return 1
  local bx=$BX by=$BY bw=$BW bh=$BH
  for i in $(seq 1 30); do
    sleep 0.2
    shoot finished "$box"
    # Until the box's body is painted (a window not yet painted is black).
    [ "$($PIX at "$SHOT" $((bx - SX + bw / 2)) $((by - SY + bh / 2)))" != 000000 ] && break
  done
  end=$(bar_end)
  check "finished: the bar is full (x=$end)" test "$end" -ge 325
  check "finished: the box lies over the main window" \
    test "$bx" -ge "$mx" -a "$by" -ge "$my" -a $((bx + bw)) -le $((mx + mw)) -a $((by + bh)) -le $((my + mh))
  check "finished: the box has its text in black above its button" \
    $PIX has "$SHOT" $((bx - SX + 10)) $((by - SY + 30)) $((bw - 20)) $((bh - 70)) 000000
  # OK, the box's only button, centred at its foot.
  click $((bx + bw / 2)) $((by + bh - 21))
  for i in $(seq 1 100); do [ -s "$RUN/run.rc" ] && break; sleep 0.1; done
  check "OK ends the run" test -s "$RUN/run.rc"
}

mouse || true
end_run mouse
check "the run ends with exit code 0 (got $RC)" test "$RC" = 0
check "the program wrote nothing to standard error" test ! -s "$RUN/run.err"
rev=$(revision KS6A26130000123)
check "the simulated drive KS6A26130000123 carries KS6R0200 (got $rev)" test "$rev" = KS6R0200
# ES_CONTINUOUS | ES_SYSTEM_REQUIRED while the image goes down, ES_CONTINUOUS after it.
awake=$(python3 -c 'import json,sys; print(" ".join(str(e["SetThreadExecutionState"]) for e in json.load(open(sys.argv[1])) if "SetThreadExecutionState" in e))' "$state/events.json" 2>/dev/null || echo none)
check "the system was kept awake during the update and let go after it (got $awake)" test "$awake" = "2147483649 2147483648"
archived=$(archived_log)
for line in "cmdUpdateClick" "End of Download FW image" "Exit iErrorLevel: 0" "EXIT_ERROR: 0x0"; do
  check "the archived debug log has \"$line\"" grep -qF -- "$line" <<<"$archived"
done
check "the text log is gone from Temp (packed into the archive)" test ! -e "$log"
[ "$fail" -ne 0 ] && show_output

. "$ROOT/tests/checks/keyboard-wine.bash"

echo "screenshots: $(cd "$SCREENS" && ls update-*.png keyboard-*.png 2>/dev/null | tr '\n' ' ')"
echo "update-wine: $(( $(date +%s) - started )) s"
exit $fail
