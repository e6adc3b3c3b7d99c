# The one list of outside tools (tools/dev/needs.txt), read by ./dev and by the checks.
# Sourced; defines needs_packages, needs_preflight and require_tools.

KESTREL_NEEDS_FILE=${KESTREL_NEEDS_FILE:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/needs.txt}

# The rows of the given phases: "kind name package".
_needs_rows() {
  local phase kind name pkg want
  while read -r phase kind name pkg _; do
    case "$phase" in ''|'#'*) continue ;; esac
    for want in "$@"; do
      [ "$phase" = "$want" ] && { echo "$kind $name $pkg"; break; }
    done
  done < "$KESTREL_NEEDS_FILE"
}

_needs_present() {  # kind name
  # A file may be a pattern (a library under the compiler's versioned folder).
  if [ "$1" = cmd ]; then command -v "$2" >/dev/null 2>&1; else compgen -G "$2" >/dev/null; fi
}

# The packages of the given phases, each once.
needs_packages() {
  _needs_rows "$@" | awk '!seen[$3]++ { print $3 }'
}

# Every command and file of the given phases is there; otherwise names each missing one with its
# package and returns 1. A package that is marked installed but lost a file is not reinstalled by
# ./dev, so this is where such a machine stops.
needs_preflight() {
  local kind name pkg missing=0
  while read -r kind name pkg; do
    if ! _needs_present "$kind" "$name"; then
      echo "preflight: $name is missing: it comes with the Debian package $pkg (apt-get install --reinstall $pkg)" >&2
      missing=1
    fi
  done < <(_needs_rows "$@")
  return $missing
}

# In a check: these commands are used here. A command the list does not name is a defect of the
# list (the preflight could not have caught it), and a listed one that is missing means the
# preflight did not run; both stop the check with the reason.
require_tools() {
  local c row who=${KESTREL_CHECK_NAME:-$(basename "$0")}
  for c in "$@"; do
    row=$(_needs_rows demo test | awk -v n="$c" '$1 == "cmd" && $2 == n { print; exit }')
    if [ -z "$row" ]; then
      echo "$who: $c is not in tools/dev/needs.txt; add it there with its package" >&2
      return 1
    fi
    if ! command -v "$c" >/dev/null 2>&1; then
      echo "$who: $c is missing (package $(echo "$row" | awk '{print $3}')); ./dev test's preflight should have stopped" >&2
      return 1
    fi
  done
}
