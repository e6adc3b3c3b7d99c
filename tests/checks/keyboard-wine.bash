# Runs 2 and 3 of update-wine.sh (sourced by it; its suffix keeps ./dev test from running it alone):
# the window closed with Alt+F4 while idle, and an update driven by the keyboard alone, on a machine
# with two eligible drives. Uses update-wine.sh's helpers (start_run, end_run, main_window, shoot,
# painted, has, at, info_box, logcount) and its packed program.

SHOTS=keyboard
# key KEYS...: key presses to the window that has the X input focus.
key() { xdotool key --delay 60 "$@"; }
# The two eligible drives: the start-up selects the last one listed, the second.
FIRST=KS6A26130000123 SECOND=KS6A26130000456

echo "run 2: the idle window closed with Alt+F4"
start_run idle "$WORK/two-drives.json"
idle() {
  main_window || return 1
  painted idle
  check "idle: the window shows the update line (orange new revision)" has 150 141 290 17 FF8000
  # The window has the X input focus once Wine has activated it.
  xdotool windowfocus --sync "$main" 2>/dev/null || true
  sleep 0.3
  key alt+F4
  local i
  for i in $(seq 1 50); do [ -s "$RUN/run.rc" ] && break; sleep 0.1; done
}
idle || true
end_run idle
check "Alt+F4 closes the idle window: exit code 11 (got $RC)" test "$RC" = 11
archived=$(archived_log)
check "idle: the log says the window was closed without updating" grep -qF "FormClose: the window is closed without updating" <<<"$archived"
check "idle: no update was started" bash -c "! grep -qF cmdUpdateClick <<<\"\$1\"" _ "$archived"
check "idle: both drives keep KS6R0100 ($(revision $FIRST), $(revision $SECOND))" test "$(revision $FIRST)$(revision $SECOND)" = unchangedunchanged
[ "$RC" = 11 ] || show_output

echo "run 3: an update driven by the keyboard alone"
start_run keyboard "$WORK/two-drives.json"
keyboard() {
  main_window || return 1
  painted start
  xdotool windowfocus --sync "$main" 2>/dev/null || true
  sleep 0.3
  shoot start
  # The focused list draws its selection field with the selection gradient; the Update button
  # draws its light-blue focus ring only when it has the focus.
  check "start: the focus is on the drive list (its field drawn selected, #$(at 400 100))" test "$(at 400 100)" = F2F2FF
  check "start: the Update button has no focus ring" bash -c "! $PIX has '$SHOT' $((CX - SX + 368)) $((CY - SY + 150)) 73 33 C4E3FF"

  # Up: the first drive of the list (the start-up selected the second).
  local changes; changes=$(logcount "cboDrivesChange: 1, idx=")
  key Up
  local i
  for i in $(seq 1 30); do [ "$(logcount "cboDrivesChange: 1, idx=0")" -gt 0 ] && break; sleep 0.1; done
  check "Up chooses the first drive (cboDrivesChange: 1, idx=0)" test "$(logcount "cboDrivesChange: 1, idx=0")" -gt 0
  # Tab: the focus goes to Update.
  key Tab
  sleep 0.4
  shoot tab
  check "Tab: the Update button has the focus ring" has 368 150 73 33 C4E3FF
  check "Tab: the list's field is no longer drawn selected (#$(at 400 100))" test "$(at 400 100)" != F2F2FF
  changes=$(logcount "cboDrivesChange: 1, idx=")

  # Enter starts the update. While the image goes down: arrow keys, a click on the list's place
  # and the arrows again, Tab and the arrows, then Esc and Alt+F4. None may change the drive or end
  # the run.
  key Return
  for i in $(seq 1 100); do haslog "Flash FW START" && break; sleep 0.05; done
  check "Enter on Update starts the update" haslog "Flash FW START"
  key Down Down Up Next
  xdotool mousemove $((CX + 200)) $((CY + 112)) click 1
  key Down Down Tab Down Escape alt+F4
  shoot during
  local downloaded=no
  haslog "End of Download FW image" && downloaded=yes
  check "during: the keys were pressed while the image went down (ended before: $downloaded)" test "$downloaded" = no
  check "during: the status line shows over the list (#$(at 400 100))" test "$(at 400 100)" = FFF2E0
  check "during: the window is still there" bash -c "xdotool getwindowname '$main' >/dev/null"
  check "during: Esc and Alt+F4 were refused ($(logcount "FormCloseQuery: refused, an update is running") times)" \
    test "$(logcount "FormCloseQuery: refused, an update is running")" -ge 2
  check "during: the drive list took no key and no click ($(logcount "cboDrivesChange: 1, idx=") selections, $changes before)" \
    test "$(logcount "cboDrivesChange: 1, idx=")" = "$changes"

  # "Flash finished !": Enter answers it, as its OK button has the focus.
  info_box || return 1
  for i in $(seq 1 30); do
    sleep 0.2
    shoot finished "$box"
    [ "$($PIX at "$SHOT" $((BX - SX + BW / 2)) $((BY - SY + BH / 2)))" != 000000 ] && break
  done
  key Return
  for i in $(seq 1 100); do [ -s "$RUN/run.rc" ] && break; sleep 0.1; done
  check "Enter answers the box and ends the run" test -s "$RUN/run.rc"
}
keyboard || true
end_run keyboard
check "the keyboard update ends with exit code 0 (got $RC)" test "$RC" = 0
check "the chosen drive $FIRST carries KS6R0200 (got $(revision $FIRST))" test "$(revision $FIRST)" = KS6R0200
check "the other drive $SECOND was not touched (got $(revision $SECOND))" test "$(revision $SECOND)" = unchanged
archived=$(archived_log)
# The rescan looks for the drive the update began on, and finds it with the new revision.
check "the rescan looked for $FIRST only" bash -c "grep -q '| $FIRST' <<<\"\$1\" && ! grep -q '| $SECOND' <<<\"\$1\"" _ "$archived"
check "the rescan confirmed KS6R0200" grep -qF "FW_CMP_1:(0) KS6R0200 | KS6R0200" <<<"$archived"
check "every refused close came before the download's end" python3 -c "
import sys; log = sys.argv[1]; end = log.find('End of Download FW image')
raise SystemExit(0 if end > 0 and log.rfind('FormCloseQuery: refused') < end else 1)" "$archived"
[ "$RC" = 0 ] || show_output
