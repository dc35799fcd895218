#!/usr/bin/env bash
# Checks packaging/relvane.service with systemd-analyze verify. The unit's
# ExecStart names the installed path; the check points it at the built
# binary and serves the man page from the tree so that both references
# resolve. Exits 77 (skipped) where systemd-analyze is missing.
# Usage: check_unit.sh SOURCE_DIR BINARY
set -euo pipefail
src=${1:?usage: check_unit.sh SOURCE_DIR BINARY}
bin=${2:?usage: check_unit.sh SOURCE_DIR BINARY}
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze not installed"; exit 77
fi
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/man/man8"
cp "$src/docs/relvane.8" "$tmp/man/man8/"
sed "s#/usr/sbin/relvane#$bin#" "$src/packaging/relvane.service" > "$tmp/relvane.service"
out=$(cd "$tmp" && MANPATH="$tmp/man" systemd-analyze verify ./relvane.service 2>&1) || {
  echo "FAIL: systemd-analyze verify:"; echo "$out"; exit 1; }
# Warnings are printed without failing the verify; treat any as a failure.
if [ -n "$out" ]; then echo "FAIL: systemd-analyze verify printed:"; echo "$out"; exit 1; fi
echo "ok: systemd-analyze verify clean"

# The start timeout: set, and paired with Type=notify, without which the
# daemon's EXTEND_TIMEOUT_USEC of each slow start-up step is not heard and
# a slow start (ZabbixAPI.Timeout 60) is killed and restarted for ever.
# (tests/relvane/e2e/readiness_e2e_test.cc checks what the daemon sends.)
unit="$src/packaging/relvane.service"
setting() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
[ "$(setting Type)" = notify ] || { echo "FAIL: Type=notify missing"; exit 1; }
start=$(setting TimeoutStartSec)
[ -n "$start" ] || { echo "FAIL: TimeoutStartSec not set"; exit 1; }
case "$start" in
  infinity|0) echo "FAIL: TimeoutStartSec=$start: a hung start would never end"; exit 1;;
esac
usec=$(systemd-analyze timespan "$start" | sed -n 's/^ *μs: *//p')
[ -n "$usec" ] && [ "$usec" -ge 30000000 ] || { echo "FAIL: TimeoutStartSec=$start is below 30 s"; exit 1; }
echo "ok: TimeoutStartSec=$start with Type=notify and EXTEND_TIMEOUT_USEC"
