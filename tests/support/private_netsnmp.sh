# Sourced by the test scripts: every net-snmp tool they run afterwards keeps
# its state, configuration and MIB search in DIR, never in /var/lib/snmp,
# /etc/snmp or ~/.snmp. The store is made ahead with the folder the tools
# would otherwise create on their first run and announce ("Created
# directory: ...") in the output a test compares.
# Usage: private_netsnmp DIR
private_netsnmp() {
  local dir=${1:?usage: private_netsnmp DIR}
  mkdir -p "$dir/persist/cert_indexes" "$dir/conf"
  chmod 700 "$dir/persist/cert_indexes"
  export SNMP_PERSISTENT_DIR="$dir/persist" SNMPCONFPATH="$dir/conf" MIBDIRS="$dir/conf" MIBS=""
}
