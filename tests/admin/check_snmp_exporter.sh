#!/usr/bin/env bash
# Checks examples/snmp_exporter: snmp.yml is what ./generate makes from
# generator.yml and the MIB today (so neither drifts from the other), and
# the exporter accepts it. The scrape against the daemon is the test
# E2ESnmpExporter. Exits 77 (skipped) without the generator or PyYAML.
# Usage: check_snmp_exporter.sh SOURCE_DIR
set -euo pipefail
src=${1:?usage: check_snmp_exporter.sh SOURCE_DIR}
dir="$src/examples/snmp_exporter"
if ! command -v prometheus-snmp-generator >/dev/null || ! python3 -c 'import yaml' 2>/dev/null; then
  echo "SKIP: prometheus-snmp-exporter or python3-yaml not installed"; exit 77
fi
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
bash "$dir/generate" "$tmp/snmp.yml"
if ! diff -u "$dir/snmp.yml" "$tmp/snmp.yml"; then
  echo "FAIL: examples/snmp_exporter/snmp.yml is stale; run examples/snmp_exporter/generate"; exit 1
fi
echo "ok: snmp.yml matches generator.yml and the MIB"
out=$(prometheus-snmp-exporter --config.file="$dir/snmp.yml" --dry-run 2>&1) || {
  echo "FAIL: the exporter refuses snmp.yml:"; echo "$out"; exit 1; }
echo "ok: the exporter accepts snmp.yml"
