#!/usr/bin/env bash
# Faults around a running daemon with a real snmpd and the demo Zabbix:
#  1. 100 deliveries of signal 12 while walks run: every walk completes with
#     the same answer, the daemon lives on and settles (at most one rebuild
#     waits behind the running one, so the storm drains at once).
#  2. snmpd stopped (SIGSTOP) longer than the AgentX timeout, a /trap asked
#     meanwhile, then continued: no deadlock, walks and traps work again.
#  3. The Zabbix secret appears in no output of the whole run: the daemon's
#     log, the status page, the mapping table dump, HTTP answers, walks.
# Usage: daemon_faults.sh <relvane binary> <demo_zabbix binary>
# Exit 77 (skipped) without snmpd.
set -euo pipefail
relvane="$1"
demo_zabbix="$2"
command -v snmpd >/dev/null && command -v snmpbulkwalk >/dev/null || exit 77

work=$(mktemp -d /tmp/relvane-faults-XXXXXX)
pids=()
snmpd_pid=""
# shellcheck source=../support/own_children.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/own_children.sh"
cleanup() {
  [ -n "$snmpd_pid" ] && signal_children CONT "$snmpd_pid"
  signal_children TERM "${pids[@]}"
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- relvane log" >&2
  tail -n 40 "$work/relvane.log" >&2 || true
  exit 1
}
# Polls a condition for up to $1 seconds.
wait_for() {
  local limit=$(($1 * 10)); shift
  for _ in $(seq "$limit"); do "$@" && return 0; sleep 0.1; done
  return 1
}

# shellcheck source=../support/test_ports.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/test_ports.sh"
claim_port snmp_port dgram
claim_port http_port stream
# The demo Zabbix is given this password; it must never be shown.
secret="S3cret-$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')"

# shellcheck source=../support/private_netsnmp.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/private_netsnmp.sh"
private_netsnmp "$work"
cat > "$work/agent.conf" <<CONF
master agentx
agentXSocket unix:$work/agentx.sock
agentXPerms 0660 0770
rocommunity public 127.0.0.1
CONF
# A session of its own for the snmpd step 2 stops: were the script's process
# group orphaned (what started the run in the background exits), the kernel
# would send SIGCONT to the stopped members of that group.
setsid snmpd -f -Lf "$work/snmpd.log" -C -c "$work/agent.conf" -I -smux "udp:127.0.0.1:$snmp_port" 2>"$work/snmpd.err" &
snmpd_pid=$!
pids+=("$snmpd_pid")
DEMO_ZABBIX_PASSWORD="$secret" "$demo_zabbix" > "$work/zabbix.url" &
pids+=($!)
wait_for 30 test -s "$work/zabbix.url" || fail "demo Zabbix did not start"
wait_for 30 test -S "$work/agentx.sock" || fail "snmpd did not start"
zabbix_url=$(head -n1 "$work/zabbix.url")

cat > "$work/relvane.json" <<CONF
{
  "AgentX": {"Net": "unix", "Address": "$work/agentx.sock", "Timeout": 3},
  "HTTP": {"Net": "tcp4", "Listen": "127.0.0.1:$http_port"},
  "ZabbixAPI": {"Endpoint": "$zabbix_url", "User": "Admin", "Secret": "$secret"},
  "MappingTable": {"AllowManualRebuild": true},
  "SNMP": {
    "BaseOID": "1.3.6.1.4.1.3043.7.55",
    "ProblemBaseOID": "1.3.6.1.4.1.3043.7.57",
    "OIDSuffixTrapsEnabled": true,
    "ProblemTrapsEnabled": true
  }
}
CONF
"$relvane" -c "$work/relvane.json" > "$work/relvane.out" 2> "$work/relvane.log" &
relvane_pid=$!
pids+=("$relvane_pid")
wait_for 60 grep -q ' Ready$' "$work/relvane.log" || fail "daemon not ready"

snmp=(-v2c -c public -On -m "" -t 5 -r 2 "127.0.0.1:$snmp_port")
walk() { snmpbulkwalk "${snmp[@]}" "$1" 2>&1; }
walk 1.3.6.1.4.1.3043.7.55 > "$work/base.want"
walk 1.3.6.1.4.1.3043.7.57 > "$work/problem.want"
[ "$(wc -l < "$work/base.want")" -gt 3 ] || fail "base walk too short: $(cat "$work/base.want")"

# 1. The signal storm while walks run.
(
  for i in $(seq 8); do
    walk 1.3.6.1.4.1.3043.7.55 > "$work/base.$i"
    walk 1.3.6.1.4.1.3043.7.57 > "$work/problem.$i"
  done
) &
walker=$!
for _ in $(seq 100); do kill -USR2 "$relvane_pid"; done
wait "$walker" || fail "walks failed during the signal storm"
for i in $(seq 8); do
  cmp -s "$work/base.want" "$work/base.$i" || fail "base walk $i differs: $(diff "$work/base.want" "$work/base.$i" | head)"
  cmp -s "$work/problem.want" "$work/problem.$i" || fail "problem walk $i differs"
done
kill -0 "$relvane_pid" || fail "daemon died during the signal storm"
# Settled: a walk right after the storm still answers in full.
walk 1.3.6.1.4.1.3043.7.55 | cmp -s "$work/base.want" - || fail "walk after the storm differs"
echo "signal storm: 16 walks complete and identical"

# 2. snmpd stopped longer than the AgentX timeout (3 s). The notifications
# must fail with a logged error within the timeout instead of hanging, and
# the /trap, which waits for them, answers 503 then.
errors_before=$(grep -c 'Error while handling' "$work/relvane.log" || true)
kill -STOP "$snmpd_pid"
code=$(curl -s -m 30 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$http_port/trap?triggerid=20003" || echo none)
[ "$code" = 503 ] || fail "/trap answered $code while snmpd was stopped, want 503"
trap_failed() { [ "$(grep -c 'Error while handling' "$work/relvane.log" || true)" -ge $((errors_before + 2)) ]; }
wait_for 20 trap_failed || fail "notifications to a stopped snmpd did not fail within 20 s"
sleep 2  # longer past the timeout, with the session's requests outstanding
kill -CONT "$snmpd_pid"
base_walk_matches() { walk 1.3.6.1.4.1.3043.7.55 | cmp -s "$work/base.want" -; }
wait_for 60 base_walk_matches || fail "walks did not resume after SIGCONT"
handled_before=$(grep -c 'Trap handled \[' "$work/relvane.log" || true)
curl -s -m 30 -o /dev/null "http://127.0.0.1:$http_port/trap?triggerid=20003" || fail "no HTTP answer after SIGCONT"
trap_sent() { [ "$(grep -c 'Trap handled \[' "$work/relvane.log" || true)" -ge $((handled_before + 2)) ]; }
wait_for 30 trap_sent || fail "notifications did not work again after SIGCONT"
kill -0 "$relvane_pid" || fail "daemon died after SIGSTOP/SIGCONT"
grep 'Error while handling' "$work/relvane.log" | tail -n 2
echo "snmpd stop/continue: notifications failed in time, service resumed"

# 3. The secret shows nowhere.
curl -s -m 30 "http://127.0.0.1:$http_port/debug/vars" > "$work/status.page" || true
curl -s -m 30 "http://127.0.0.1:$http_port/debug/maptable" > "$work/maptable.page" || true
curl -s -m 30 -i "http://127.0.0.1:$http_port/trap?triggerid=x" > "$work/trap.page" || true
[ -s "$work/status.page" ] || fail "no status page"
kill -TERM "$relvane_pid"
wait "$relvane_pid" 2>/dev/null || true
if grep -rl -- "$secret" "$work"/*.page "$work"/*.want "$work"/base.* "$work"/problem.* "$work/relvane.log" "$work/relvane.out"; then
  fail "the secret appears in the files above"
fi
echo "secret: in no output"
