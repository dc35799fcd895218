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
