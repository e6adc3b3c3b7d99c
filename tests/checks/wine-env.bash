# Shared by the Wine checks; sourced by them (its suffix keeps ./dev test from running it alone).

. "$ROOT/tools/dev/needs.bash"
require_tools wine wineboot wineserver xvfb-run xauth timeout

# wine_display ARGS...: re-runs the calling script inside one xvfb-run, so the whole script has one
# virtual display (and so one wineserver).
wine_display() {
  if [ -z "${KESTREL_WINE_XVFB:-}" ]; then
    exec env KESTREL_WINE_XVFB=1 xvfb-run -a bash "$0" "$@"
  fi
}

# check DESCRIPTION CONDITION...: prints ok or FAIL; a failure sets fail=1.
started=$(date +%s)
fail=0
check() {
  local what=$1; shift
  if "$@"; then echo "  ok    $what"; else echo "  FAIL  $what"; fail=1; fi
}

# wine_prefix NAME [EXTRA-DIR...]: a fresh prefix in WINEPREFIX, booted (or copied from the booted
# prefix KESTREL_WINE_TEMPLATE names, which the first call boots); it and the extra folders
# are removed when the script exits.
wine_prefix() {
  local name=$1; shift
  WINEPREFIX=$(mktemp -d "/tmp/kestrel-$name.XXXXXX")
  export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  WINE_CLEANUP=("$WINEPREFIX" "$@")
  trap 'timeout 20 wineserver -k >/dev/null 2>&1 || true; rm -rf "${WINE_CLEANUP[@]}"' EXIT
  echo "wine: $(wine --version 2>/dev/null), prefix $WINEPREFIX"
  if [ -n "${KESTREL_WINE_TEMPLATE:-}" ]; then
    # ./dev test boots one prefix for all its Wine checks and each starts from a copy: a boot
    # takes 10 to 15 s, a copy 2.
    if [ ! -f "$KESTREL_WINE_TEMPLATE/system.reg" ]; then
      mkdir -p "$KESTREL_WINE_TEMPLATE"
      WINEPREFIX=$KESTREL_WINE_TEMPLATE timeout 120 wineboot -i >/dev/null 2>&1 || { echo "$name: wineboot failed" >&2; exit 1; }
      WINEPREFIX=$KESTREL_WINE_TEMPLATE timeout 30 wineserver -w || true
    fi
    cp -a "$KESTREL_WINE_TEMPLATE/." "$WINEPREFIX/"
  else
    timeout 120 wineboot -i >/dev/null 2>&1 || { echo "$name: wineboot failed" >&2; exit 1; }
    timeout 30 wineserver -w || true
  fi
  wine_fonts
}

# wine_fonts: Debian's Wine never looks in the folder of its own fonts (fonts-wine,
# /usr/share/wine/fonts). Marlett goes where Windows keeps it, so the caption buttons are drawn as
# Windows draws them, not as letters ("r" for the close box). Wine's Tahoma stays out: its bold face
# draws no heavier than the regular one at 13 pixels, where the fallback font shows the bold labels.
wine_fonts() {
  local dir=$WINEPREFIX/drive_c/windows/Fonts
  mkdir -p "$dir"
  if [ -e /usr/share/wine/fonts/marlett.ttf ]; then
    ln -sf /usr/share/wine/fonts/marlett.ttf "$dir/marlett.ttf"
  else
    echo "wine: Marlett is missing (Debian's fonts-wine): caption buttons show as letters" >&2
  fi
}

# wine_undecorated: no window manager runs on the virtual display, so Wine draws the frames and
# captions itself; a screenshot then shows the whole window as Windows draws it.
wine_undecorated() {
  timeout 30 wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f >/dev/null 2>&1 || true
}
