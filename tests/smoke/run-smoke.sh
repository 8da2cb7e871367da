#!/usr/bin/env bash
# The smoke test of the real window: the program under Xvfb and a private
# session bus with a temporary data folder, driven through WebKitWebDriver.
# Usage: run-smoke.sh PROGRAM DRIVER BUILD_DIR [SERVER DEVHOST]
# Exits 77 (skipped) only when no X server can be started.
set -uo pipefail

program=$1
driver=$2
build=$3
others=()
[ $# -ge 5 ] && others=(--server "$4" --devhost "$5")

for tool in xvfb-run Xvfb xauth dbus-run-session WebKitWebDriver; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "smoke: $tool is missing; run ./scripts/install-deps" >&2
    exit 1
  fi
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/runtime"
chmod 700 "$tmp/runtime"

screen=(-a -s "-screen 0 1280x800x24 -nolisten tcp")
if ! xvfb-run "${screen[@]}" true >/dev/null 2>&1; then
  echo "smoke: SKIPPED, Xvfb cannot start on this machine" >&2
  exit 77
fi

# A private environment: nothing of the user's session or folders is used.
env -i PATH="$PATH" HOME="$tmp/home" LANG=C.UTF-8 \
  XDG_DATA_HOME="$tmp/home/data" XDG_CACHE_HOME="$tmp/home/cache" XDG_CONFIG_HOME="$tmp/home/config" \
  XDG_RUNTIME_DIR="$tmp/runtime" PELVARIX_DATA_DIR="$tmp/data" NO_AT_BRIDGE=1 \
  xvfb-run "${screen[@]}" dbus-run-session -- \
  "$driver" --binary "$program" --data-dir "$tmp/data" --spare-dir "$tmp/spare" \
  --screenshot "$build/smoke-window.png" "${others[@]}" 2> >(grep -v -e 'dbus-daemon' -e 'Failed to set fd limit' >&2)
status=$?
exit $status
