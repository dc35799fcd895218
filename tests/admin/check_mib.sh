#!/usr/bin/env bash
# Checks RELVANE-MIB: smilint at level 3 reports nothing, and net-snmp loads
# it and maps names to the daemon's default OIDs and back.
# Usage: check_mib.sh SOURCE_DIR
set -euo pipefail
src=${1:?usage: check_mib.sh SOURCE_DIR}
mib="$src/mib/RELVANE-MIB.txt"
fail=0
bad() { echo "FAIL: $*" >&2; fail=1; }
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
# shellcheck source=../support/private_netsnmp.sh
source "$src/tests/support/private_netsnmp.sh"
private_netsnmp "$tmp"

# The SMIv2 base modules: the real ones when the machine has them (Debian's
# snmp-mibs-downloader), else the minimal stand-ins kept beside this script.
base_dir=""
for d in /usr/share/snmp/mibs/ietf /usr/share/mibs/ietf /var/lib/mibs/ietf; do
  if [ -e "$d/SNMPv2-SMI" ] || [ -e "$d/SNMPv2-SMI.txt" ]; then base_dir=$d; break; fi
done
[ -n "$base_dir" ] || base_dir="$src/tests/admin/smi"
echo "SMIv2 base modules from $base_dir"

if command -v smilint >/dev/null; then
  out=$(SMIPATH="$base_dir" smilint -l 3 -s "$mib" 2>&1 || true)
  if [ -n "$out" ]; then
    bad "smilint -l 3 reports:"; echo "$out" >&2
  else
    echo "ok: smilint -l 3 clean"
  fi
else
  bad "smilint not installed (Debian package smitools)"
fi

tr() { snmptranslate -M "$base_dir:$src/mib" -m RELVANE-MIB "$@" 2>&1; }

# name -> numeric OID, one per kind of object
while read -r name want; do
  got=$(tr -On "RELVANE-MIB::$name")
  [ "$got" = "$want" ] && echo "ok: $name = $got" || bad "$name: got '$got', want '$want'"
done <<'TABLE'
relvaneTriggerOIDSuffix.17 .1.3.6.1.4.1.3043.7.55.1.17
relvaneNotificationSequence.0 .1.3.6.1.4.1.3043.8.3.4.0
relvaneHeartbeatNotification .1.3.6.1.4.1.3043.8.0.3
relvaneStatusZabbixReachable.0 .1.3.6.1.4.1.3043.8.4.1.0
relvaneStatusNotificationsFailed.0 .1.3.6.1.4.1.3043.8.4.9.0
relvaneNotificationLogTriggerId.42 .1.3.6.1.4.1.3043.8.4.10.1.4.42
relvaneNotificationLogTaken.42 .1.3.6.1.4.1.3043.8.4.10.1.8.42
relvaneTriggerDescription.17 .1.3.6.1.4.1.3043.7.55.4.17
relvaneTriggerHostnames.17 .1.3.6.1.4.1.3043.7.55.10.17
relvaneTriggerIdText.17 .1.3.6.1.4.1.3043.7.55.11.17
relvaneTriggerLastChangeUnsigned.17 .1.3.6.1.4.1.3043.7.55.12.17
relvaneProblemTriggerIdText.100 .1.3.6.1.4.1.3043.8.1.1.11.100
relvaneProblemLastChangeUnsigned.100 .1.3.6.1.4.1.3043.8.1.1.12.100
relvaneProblemTriggerId.100 .1.3.6.1.4.1.3043.8.1.1.2.100
relvaneProblemHostnames.100 .1.3.6.1.4.1.3043.8.1.1.10.100
relvaneHostgroupOIDSuffix.3 .1.3.6.1.4.1.3046.7.55.1.3
relvaneHostgroupNotClassified.3 .1.3.6.1.4.1.3046.7.55.9.3
relvaneProblemTrapTriggerId.100 .1.3.6.1.4.1.3049.7.55.2.100
relvaneProblemTrapValue.100 .1.3.6.1.4.1.3049.7.55.8.100
relvaneDefaultTrapOID .1.3.6.1.4.1.3043.0
relvaneEventId.0 .1.3.6.1.4.1.3043.8.3.1.0
relvaneEventAcknowledged.0 .1.3.6.1.4.1.3043.8.3.3.0
relvaneEventUpdateNotification .1.3.6.1.4.1.3043.8.0.4
relvaneClearNotification .1.3.6.1.4.1.3043.8.0.5
TABLE

# numeric OID -> name, as snmpwalk and snmptrapd will print it
while read -r oid want; do
  got=$(tr "$oid")
  [ "$got" = "$want" ] && echo "ok: $oid = $got" || bad "$oid: got '$got', want '$want'"
done <<'TABLE'
.1.3.6.1.4.1.3043.7.55.5.17 RELVANE-MIB::relvaneTriggerPriority.17
.1.3.6.1.4.1.3043.7.55.7.17 RELVANE-MIB::relvaneTriggerStatus.17
.1.3.6.1.4.1.3046.7.55.3.2 RELVANE-MIB::relvaneHostgroupName.2
.1.3.6.1.4.1.3049.7.55.9.42 RELVANE-MIB::relvaneProblemTrapLastChange.42
.1.3.6.1.4.1.3043.0 RELVANE-MIB::relvaneDefaultTrapOID
.1.3.6.1.4.1.3043.8.3.2.0 RELVANE-MIB::relvaneRecoveryEventId.0
TABLE

# The problem subtree where the MIB names it, in everything that sets
# SNMP.ProblemBaseOID for users: the examples, the demo of scripts/run and
# the snmp_exporter module's walk.
entry=$(tr -On RELVANE-MIB::relvaneProblemEntry); entry=${entry#.}
for f in "$src"/examples/relvane.* "$src/scripts/run"; do
  for got in $(grep -i 'ProblemBaseOID' "$f" | grep -o '[0-9][0-9.]*[0-9]'); do
    [ "$got" = "$entry" ] && echo "ok: ${f#"$src"/} sets the problem base $got" ||
      bad "${f#"$src"/} sets the problem base $got, the MIB has it at $entry"
  done
done
table=${entry%.1}
grep -q -- "- $table\$" "$src/examples/snmp_exporter/snmp.yml" && echo "ok: snmp.yml walks $table" ||
  bad "examples/snmp_exporter/snmp.yml does not walk the problem table $table"

# The whole tree prints, and with "+" the module joins the default list.
n=$(tr -Tp | grep -c 'relvane' || true)
[ "$n" -ge 40 ] && echo "ok: -Tp shows $n relvane nodes" || bad "-Tp shows only $n relvane nodes"
got=$(snmptranslate -M "+:$base_dir:$src/mib" -m +RELVANE-MIB -On RELVANE-MIB::relvaneHostgroupHigh.3 2>/dev/null | tail -1)
[ "$got" = ".1.3.6.1.4.1.3046.7.55.5.3" ] && echo "ok: -m +RELVANE-MIB" || bad "-m +RELVANE-MIB gave '$got'"

exit $fail
