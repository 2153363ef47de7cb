# Shared by scripts/setup, scripts/test and scripts/run. Sourced, not run.
TOLVANE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TOLVANE_CACHE=${TOLVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolvane-build}
SQLITE_PKG_VERSION=12.11.1
SQLITE_DIR=$TOLVANE_CACHE/sqlite-better-sqlite3-$SQLITE_PKG_VERSION
RUNTIME_DIR=$TOLVANE_CACHE/runtime

say() { printf '%s\n' "$*" >&2; }
fail() { say "error: $*"; exit 1; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"
  elif command -v sudo >/dev/null 2>&1; then sudo "$@"
  else fail "need root to run: $* (install sudo or run as root)"
  fi
}

configure_and_build() { # build-dir [cmake args...]
  local dir=$1; shift
  cmake -S "$TOLVANE_ROOT" -B "$dir" -G Ninja \
    -DTOLVANE_SQLITE_DIR="$SQLITE_DIR" -DTOLVANE_RUNTIME_DIR="$RUNTIME_DIR" "$@" >/dev/null \
    || fail "cmake configure failed in $dir (fix the error above, then run the command again)"
  cmake --build "$dir" -j "$(nproc)" || fail "build failed in $dir"
}
