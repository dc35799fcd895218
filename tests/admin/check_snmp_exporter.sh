#!/usr/bin/env bash
# Checks examples/snmp_exporter: snmp.yml is what ./generate makes from
# generator.yml and the MIB today (so neither drifts from the other), and
# the exporter accepts it, alone and appended to a configuration with
# another module as docs/admin.md merges it. The scrape against the daemon
# is the test E2ESnmpExporter. Then the MIB search path of a machine with Debian's
# snmp-mibs-downloader (IETF modules in ietf/ importing IANA ones from
# iana/), laid out here with the stand-ins of mib-roots/ since that
# package is non-free: generate must find both folders, and when iana/ is
# missing it must fail and name the module it could not find.
# Exits 77 (skipped) without the generator or PyYAML.
# Usage: check_snmp_exporter.sh SOURCE_DIR
set -euo pipefail
src=${1:?usage: check_snmp_exporter.sh SOURCE_DIR}
dir="$src/examples/snmp_exporter"
if ! command -v prometheus-snmp-generator >/dev/null || ! python3 -c 'import yaml' 2>/dev/null; then
  echo "SKIP: prometheus-snmp-exporter or python3-yaml not installed"; exit 77
fi
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
# shellcheck source=../support/private_netsnmp.sh
source "$src/tests/support/private_netsnmp.sh"
private_netsnmp "$tmp/netsnmp"
unset MIBDIRS  # generate chooses its own search path
bash "$dir/generate" "$tmp/snmp.yml"
if ! diff -u "$dir/snmp.yml" "$tmp/snmp.yml"; then
  echo "FAIL: examples/snmp_exporter/snmp.yml is stale; run examples/snmp_exporter/generate"; exit 1
fi
echo "ok: snmp.yml matches generator.yml and the MIB"
out=$(prometheus-snmp-exporter --config.file="$dir/snmp.yml" --dry-run 2>&1) || {
  echo "FAIL: the exporter refuses snmp.yml:"; echo "$out"; exit 1; }
echo "ok: the exporter accepts snmp.yml"

# docs/admin.md merges the module into an existing configuration by
# appending it; the exporter must accept the merged file.
# The other module is a renamed copy, not the machine's /etc/prometheus.
{ sed -n '/^relvane:/,$p' "$dir/snmp.yml" | sed 's/^relvane:/if_mib_stand_in:/'; } > "$tmp/existing.yml"
cat "$dir/snmp.yml" >> "$tmp/existing.yml"
out=$(prometheus-snmp-exporter --config.file="$tmp/existing.yml" --dry-run 2>&1) || {
  echo "FAIL: the exporter refuses snmp.yml appended to another configuration:"; echo "$out"; exit 1; }
[ "$(grep -c -E '^(relvane|if_mib_stand_in):' "$tmp/existing.yml")" = 2 ] || {
  echo "FAIL: the merged configuration lacks a module"; exit 1; }
echo "ok: snmp.yml appended to a configuration with another module is accepted"

# The snmp-mibs-downloader layout: <root>/ietf and <root>/iana.
root="$tmp/mibs"
mkdir -p "$root/ietf" "$root/iana"
cp "$src/tests/admin/smi/"* "$src/tests/admin/mib-roots/ietf/"* "$root/ietf/"
cp "$src/tests/admin/mib-roots/iana/"* "$root/iana/"
if ! out=$(MIB_ROOTS="$root" bash "$dir/generate" "$tmp/downloader.yml" 2>&1); then
  echo "FAIL: generate fails with the IETF and IANA modules in $root:"; echo "$out"; exit 1
fi
if ! diff -u "$dir/snmp.yml" "$tmp/downloader.yml"; then
  echo "FAIL: generate makes another snmp.yml with the snmp-mibs-downloader layout"; exit 1
fi
echo "ok: generate works with the ietf/ and iana/ folders of snmp-mibs-downloader"

# Without iana/ the generator fails; its reason must reach the user.
rm -r "$root/iana"
if out=$(MIB_ROOTS="$root" bash "$dir/generate" "$tmp/broken.yml" 2>&1); then
  echo "FAIL: generate succeeds although IANAifType-MIB is missing:"; echo "$out"; exit 1
fi
if command -v snmptranslate >/dev/null && ! grep -q 'Cannot find module (IANAifType-MIB)' <<<"$out"; then
  echo "FAIL: generate fails without saying which module is missing:"; echo "$out"; exit 1
fi
echo "ok: a MIB that cannot be parsed stops generate with net-snmp's reason"
