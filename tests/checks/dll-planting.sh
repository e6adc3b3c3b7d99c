#!/usr/bin/env bash
# DLL planting: an elevated kestrel.exe, started from a folder where anyone may drop files, must not
# load a library from that folder. Marker DLLs, built here with the cross compiler, stand beside a
# packed kestrel.exe under the name of every library the program can pull in by name: its import
# table, its own run-time loads, and the modules a Wine run of it loads (WINEDEBUG=+loaddll). It
# then runs silently under Wine with native-first overrides for all of them, which makes Wine look
# in the executable's folder first wherever Windows would; a marker writes a file when it is loaded.
# Any such file fails the check. The import tables of both builds must hold only the agreed
# KnownDLLs.
#
# Two kinds of names get no marker: KnownDLLs, which Windows never takes from the executable's
# folder (the run-time loads of the program itself are planted all the same), and libraries Wine
# loads at start only as static imports of those KnownDLLs (Wine's user32 imports version.dll, for
# one): Windows takes a KnownDLL's dependencies from its own directory too, Wine does not; planting
# them would find Wine, not the program. The check prints both lists.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${KESTREL_BUILD_WIN64:-$ROOT/build/win64}
BUILD32=${KESTREL_BUILD_WIN32:-$ROOT/build/win32}
PACK=${KESTREL_BUILD:-$ROOT/build/linux}/kestrel-pack
WINE_BUILTINS=${KESTREL_WINE_BUILTINS:-/usr/lib/x86_64-linux-gnu/wine/x86_64-windows}
CC=x86_64-w64-mingw32-gcc
OBJDUMP=x86_64-w64-mingw32-objdump

. "$ROOT/tests/checks/wine-env.bash"
wine_display "$@"

for f in "$BUILD/kestrel.exe" "$PACK"; do
  [ -f "$f" ] || { echo "dll-planting.sh: $f is missing (build the linux and win64 presets first)" >&2; exit 1; }
done
[ -d "$WINE_BUILTINS" ] || { echo "dll-planting.sh: Wine's PE libraries are not in $WINE_BUILTINS" >&2; exit 1; }

# The static imports both builds are allowed: KnownDLLs of Windows 7 and of Windows 10 alike.
ALLOWED_IMPORTS="advapi32.dll gdi32.dll kernel32.dll msvcrt.dll ole32.dll oleaut32.dll user32.dll"
# KnownDLLs of both Windows 7 and Windows 10 (HKLM\SYSTEM\CurrentControlSet\Control\Session
# Manager\KnownDLLs), and ntdll, which is always the system's.
KNOWN_DLLS="advapi32.dll clbcatq.dll comdlg32.dll difxapi.dll gdi32.dll imagehlp.dll imm32.dll kernel32.dll msctf.dll
msvcrt.dll normaliz.dll nsi.dll ole32.dll oleaut32.dll psapi.dll rpcrt4.dll sechost.dll setupapi.dll shell32.dll shlwapi.dll
user32.dll wldap32.dll ws2_32.dll ntdll.dll"
# What the program loads by name itself (the device tree's libraries; the common controls and
# dialogs through the Win32 adapter).
RUNTIME_LOADS="setupapi.dll cfgmgr32.dll comctl32.dll comdlg32.dll"
# What Wine 8 loads besides in a silent run of a package (the window's theme and display driver,
# the WMI provider and what it takes), as WINEDEBUG=+loaddll lists them.
WINE_LOADS="compstui.dll dnsapi.dll dxgi.dll iphlpapi.dll opengl32.dll uxtheme.dll wbemprox.dll wined3d.dll winex11.drv
winspool.drv"

imports_of() { "$OBJDUMP" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u; }

echo "import tables"
for exe in "$BUILD/kestrel.exe" "$BUILD32/kestrel.exe"; do
  if [ ! -f "$exe" ]; then
    echo "  FAIL  $exe is missing (build the win32 preset too)"; fail=1; continue
  fi
  got=$(imports_of "$exe" | tr '\n' ' ' | sed 's/ $//')
  echo "        $(basename "$(dirname "$exe")"): $got"
  check "$(basename "$(dirname "$exe")")/kestrel.exe imports only $ALLOWED_IMPORTS" test "$got" = "$ALLOWED_IMPORTS"
done

WORK=$(mktemp -d)
APP=$WORK/app
mkdir -p "$APP"
# A package with an image, so that the run goes through the device object, the WMI count and the
# scan (it finds no drive under Wine and ends with 2).
"$PACK" sim-image --model "KESTREL SSD*" --revision R1.1 --payload-size 2048 --out "$WORK/fw.bin" >/dev/null
cat >"$WORK/package.json" <<'JSON'
{ "builder": "QA", "version": "v1.0.0.1", "phone": "555-0100", "title": "Kestrel SSD Update",
  "build_date": "2026/12/10", "model": "KESTREL SSD", "options": {"bWindowsFlash": true},
  "images": [{"file": "fw.bin", "NEW_FW": "R1.1", "constraints": [{"CMODEL": "KESTREL SSD 512GB"}]}] }
JSON
(cd "$WORK" && "$PACK" build --template "$BUILD/kestrel.exe" --manifest package.json --out "$APP/KestrelUpdate.exe" >/dev/null)

# Every library name the program can pull in: its imports, its own run-time loads, and what a Wine
# run of it loads besides (WINE_LOADS, as WINEDEBUG=+loaddll lists them; the run below checks the
# list is whole). The plan: which get a marker, which not and why.
python3 - "$WINE_BUILTINS" "$WORK/plan.txt" "$BUILD/kestrel.exe" "$KNOWN_DLLS" "$RUNTIME_LOADS" "$WINE_LOADS" <<'PY'
import os, re, subprocess, sys
builtins, plan, exe, known, runtime, wine = sys.argv[1:7]
known, runtime, wine = set(known.split()), set(runtime.split()), set(wine.split())

def imports(path):
    out = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", path], capture_output=True, text=True).stdout
    return {m.lower() for m in re.findall(r"^\s*DLL Name: (\S+)", out, re.M)}

own = imports(exe)
# What Wine loads at start as static imports of the KnownDLLs the program imports.
closure, todo = set(), [d for d in own if d in known]
while todo:
    d = todo.pop()
    if d in closure:
        continue
    closure.add(d)
    path = os.path.join(builtins, d)
    if os.path.exists(path):
        todo.extend(imports(path) - closure)

planted, skipped = [], []
for name in sorted(own | runtime | wine | closure):
    if name in runtime or (name in own and name not in known):
        planted.append(name)
    elif name in known:
        skipped.append(name + " (KnownDLL)")
    elif name in closure:
        skipped.append(name + " (a KnownDLL's import)")
    else:
        planted.append(name)
with open(plan, "w") as f:
    f.write(" ".join(planted) + "\n" + " ".join(s.split()[0] for s in skipped) + "\n" + ", ".join(skipped) + "\n")
PY
planted=$(sed -n 1p "$WORK/plan.txt")
unplanted=$(sed -n 2p "$WORK/plan.txt")
echo "  markers: $planted"
echo "  no marker: $(sed -n 3p "$WORK/plan.txt")"

# The markers: DllMain writes <name>.planted beside itself; every export of the real library (from
# Wine's copy) is one stub, so that whatever imports the marker still loads and its DllMain runs.
cat >"$WORK/marker.c" <<'C'
#include <windows.h>
BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        WCHAR path[MAX_PATH + 16];
        const DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
        if (n > 0 && n < MAX_PATH) {
            lstrcatW(path, L".planted");
            HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        }
    }
    return TRUE;
}
int kestrel_marker_stub(void) { return 0; }
C
"$CC" -O1 -c -o "$WORK/marker.o" "$WORK/marker.c"
overrides=""
for name in $planted; do
  python3 - "$WINE_BUILTINS/$name" "$name" >"$WORK/$name.def" <<'PY'
import os, re, subprocess, sys
path, name = sys.argv[1:3]
print("LIBRARY " + name)
print("EXPORTS")
if os.path.exists(path):
    out = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", path], capture_output=True, text=True).stdout
    base = re.search(r"Export Address Table -- Ordinal Base (\d+)", out)
    if base:
        base = int(base.group(1))
        used = {int(i) for i, rva in re.findall(r"^\s*\[\s*(\d+)\] \+base\[\s*\d+\]\s+([0-9a-f]+) Export RVA", out, re.M)
                if int(rva, 16) != 0}
        names = {}
        table = out.split("[Ordinal/Name Pointer] Table", 1)
        if len(table) == 2:
            for i, n in re.findall(r"^\s*\[\s*(\d+)\] (\S+)$", table[1], re.M):
                names[int(i)] = n
        for i in sorted(used | set(names)):
            if i in names:
                print("  %s=kestrel_marker_stub @%d" % (names[i], i + base))
            else:
                print("  ord%d=kestrel_marker_stub @%d NONAME" % (i + base, i + base))
PY
  "$CC" -shared -nostdlib -Wl,--entry,DllMain -o "$APP/$name" "$WORK/marker.o" "$WORK/$name.def" -lkernel32
  overrides="${overrides:+$overrides,}${name%.dll}"
done

wine_prefix dll-planting "$WORK"
t0=$(date +%s)
# The packed program, silent, with native-first overrides for every marker; the trace lists what it
# loaded from where.
rc=0
(cd "$APP" && WINEDEBUG=+pid,+loaddll WINEDLLOVERRIDES="$overrides=n,b;mscoree,mshtml=" \
  timeout 90 wine ./KestrelUpdate.exe /S >/dev/null 2>"$WORK/planted.txt") || rc=$?
check "with the markers beside it the run ends with 2, no drive (got $rc)" test "$rc" -eq 2
markers=$(cd "$APP" && ls -- *.planted 2>/dev/null | sed 's/\.planted$//' | tr '\n' ' ' || true)
check "no marker was loaded${markers:+ (loaded: $markers)}" test -z "$markers"
# The run's own list of what it loaded: every name has a marker or a reason for none.
python3 - "$WORK/planted.txt" "$planted $unplanted $KNOWN_DLLS" >"$WORK/missing.txt" <<'PY'
import re, sys
lines = open(sys.argv[1], errors="replace").read().splitlines()
covered = set(sys.argv[2].split())
pid = next((l.split(":")[0] for l in lines if "KestrelUpdate.exe" in l and ":loaddll:" in l), None)
for l in lines:
    m = re.match(r"^([0-9a-f]+):[0-9a-f]+:trace:loaddll:\S+ Loaded L\"(.*)\" at \S+: (\w+)", l)
    if m and m.group(1) == pid:
        name = m.group(2).replace("\\\\", "\\").split("\\")[-1].lower()
        if not name.endswith(".exe") and name not in covered:
            print(name)
PY
missing=$(sort -u "$WORK/missing.txt" | tr '\n' ' ')
check "every library the run loaded had a marker or a reason for none${missing:+ (add to WINE_LOADS: $missing)}" test -z "$missing"
echo "  the Wine run took $(( $(date +%s) - t0 )) s"

echo "dll-planting checks took $(( $(date +%s) - started )) s"
exit $fail
