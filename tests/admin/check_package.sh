#!/usr/bin/env bash
# The package ships what README.md and docs/admin.md point to: installs the
# build's package rules (the ones CPack packs) into a staging folder, then
# checks every /usr/share/doc/relvane/..., /usr/share/relvane/... and
# /etc/zabbix/relvane.json the two documents name, that generate is
# executable and runs there without the system's IETF modules, and that the
# documented one-line -M names relvane's objects.
# Usage: check_package.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=${1:?usage: check_package.sh SOURCE_DIR BUILD_DIR}
build=${2:?usage: check_package.sh SOURCE_DIR BUILD_DIR}
fail=0
bad() { echo "FAIL: $*" >&2; fail=1; }

stage=$(mktemp -d); trap 'rm -rf "$stage"' EXIT
if ! DESTDIR="$stage" cmake --install "$build" --prefix /usr >"$stage.log" 2>&1; then
  cat "$stage.log" >&2; rm -f "$stage.log"; exit 1
fi
rm -f "$stage.log"
# The net-snmp tools below keep their store in the stage, not where the
# environment or the machine would put it.
# shellcheck source=../support/private_netsnmp.sh
source "$src/tests/support/private_netsnmp.sh"
private_netsnmp "$stage/netsnmp"

# Paths the documents name, as an admin would type them.
paths=$(grep -ohE '/(usr/share/doc/relvane|usr/share/relvane|usr/share/snmp/mibs/RELVANE-MIB|etc/zabbix/relvane\.json|usr/sbin/relvane)[A-Za-z0-9_./-]*' \
  "$src/README.md" "$src/docs/admin.md" | sed -E 's/[.]$//' | sort -u)
[ -n "$paths" ] || bad "no installed path named in README.md or docs/admin.md"
for p in $paths; do
  [ -e "$stage$p" ] && echo "ok: $p" || bad "$p is named in the docs but not in the package"
done
# What README sends admins to in the tree, the package has under examples/.
for d in prometheus snmpd snmp_exporter zabbix; do
  for f in "$src/examples/$d"/*; do
    name=$(basename "$f")
    [ "$d/$name" = snmp_exporter/generate ] && continue
    [ -e "$stage/usr/share/doc/relvane/examples/$d/$name" ] || bad "examples/$d/$name is not in the package"
  done
done

gen="$stage/usr/share/relvane/snmp_exporter/generate"
[ -x "$gen" ] && echo "ok: generate is executable" || bad "generate is not executable"
for m in SNMPv2-SMI SNMPv2-TC SNMPv2-CONF; do
  [ -e "$stage/usr/share/relvane/mibs/$m" ] || bad "stand-in $m is not in the package"
done

# The documented walk with names (-M +/usr/share/relvane/mibs -m
# RELVANE-MIB) against the staged files only: no system MIB folder.
mibs="$stage/usr/share/snmp/mibs:$stage/usr/share/relvane/mibs"
if command -v snmptranslate >/dev/null; then
  got=$(SNMPCONFPATH="$stage" MIBDIRS="" snmptranslate -M "$mibs" -m RELVANE-MIB .1.3.6.1.4.1.3043.7.55.11.17 2>&1)
  [ "$got" = "RELVANE-MIB::relvaneTriggerIdText.17" ] && echo "ok: -M +/usr/share/relvane/mibs names objects" ||
    bad "snmptranslate with the stand-ins: $got"
fi

# generate where it is installed, with no system IETF modules, gives the
# shipped module.
if command -v prometheus-snmp-generator >/dev/null && python3 -c 'import yaml' 2>/dev/null; then
  out="$stage/snmp.yml"
  if (cd "$stage" && MIB_ROOTS=/nonexistent MIBDIRS="$stage/usr/share/relvane/mibs:$stage/usr/share/snmp/mibs" \
        "$gen" "$out" 2>"$stage/gen.log"); then
    cmp -s "$out" "$src/examples/snmp_exporter/snmp.yml" && echo "ok: installed generate gives the shipped snmp.yml" ||
      bad "installed generate gives another snmp.yml than the shipped one"
  else
    bad "installed generate failed: $(head -20 "$stage/gen.log")"
  fi
else
  echo "skip: prometheus-snmp-generator or python3-yaml missing"
fi
exit $fail
