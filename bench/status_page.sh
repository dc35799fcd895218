#!/usr/bin/env bash
# The status page ("/") with a 100,000-trigger table: the daemon binary, a
# private snmpd and the fake Zabbix of the browser test
# (tests/admin/page_zabbix --triggers N). Time to first byte and size of
# the first page (values not cached: one trigger.get of its 100 rows, then
# cached), a text-filtered page, a group-filtered one, a deep page, a sorted
# one and a filter that matches nothing; each asked 5 times, the median
# kept. Prints a Markdown table and the load average.
#
#   bench/status_page.sh [BUILD_DIR] [TRIGGERS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
n=${2:-100000}
relvane=$build/src/relvane
page_zabbix=$build/tests/admin/page_zabbix
[ -x "$relvane" ] && [ -x "$page_zabbix" ] || { echo "build relvane and page_zabbix first" >&2; exit 1; }

work=$(mktemp -d /tmp/relvane-page-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, getattr(socket,sys.argv[1])); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "$1"; }
snmp_port=$(free_port SOCK_DGRAM)
http_port=$(free_port SOCK_STREAM)
mkdir -p "$work/persist"
export SNMP_PERSISTENT_DIR="$work/persist"
printf 'master agentx\nagentXSocket unix:%s\nagentXPerms 0660 0770\n' "$work/agentx.sock" > "$work/agent.conf"
snmpd -f -Lf "$work/snmpd.log" -C -c "$work/agent.conf" -I -smux "udp:127.0.0.1:$snmp_port" 2>/dev/null &
pids+=($!)
"$page_zabbix" --triggers "$n" > "$work/zabbix.url" &
pids+=($!)
for _ in $(seq 600); do [ -s "$work/zabbix.url" ] && [ -S "$work/agentx.sock" ] && break; sleep 0.1; done
cat > "$work/relvane.json" <<CONF
{
  "AgentX": {"Net": "unix", "Address": "$work/agentx.sock"},
  "HTTP": {"Net": "tcp4", "Listen": "127.0.0.1:$http_port"},
  "ZabbixAPI": {"Endpoint": "$(head -n1 "$work/zabbix.url")", "User": "Admin", "Secret": "zabbix", "Timeout": 60},
  "CacheLifeTime": 600,
  "SNMP": {"BaseOID": "1.3.6.1.4.1.3043.7.55", "ProblemBaseOID": "1.3.6.1.4.1.3043.8.1.1",
           "Hostgroups": {"Groups": [{"name": "Linux servers", "oidsuffix": "1"}]}}
}
CONF
started=$SECONDS
"$relvane" -c "$work/relvane.json" 2> "$work/relvane.log" &
pids+=($!)
for _ in $(seq 3000); do grep -q ' Ready$' "$work/relvane.log" 2>/dev/null && break; sleep 0.1; done
grep -q ' Ready$' "$work/relvane.log" || { tail "$work/relvane.log" >&2; exit 1; }
echo "relvane ready with $n triggers after $((SECONDS - started)) s"

base="http://127.0.0.1:$http_port/"
measure() {  # label, query: median of 5 (ttfb ms, total ms, bytes)
  local label=$1 q=$2
  local rows=()
  for _ in 1 2 3 4 5; do
    rows+=("$(curl -s -o /dev/null -w '%{time_starttransfer} %{time_total} %{size_download}' "$base$q")")
  done
  printf '%s\n' "${rows[@]}" | sort -n | sed -n 3p | awk -v l="$label" -v q="$q" \
    '{printf "| %s | `/%s` | %.1f | %.1f | %d |\n", l, q, $1*1000, $2*1000, $3}'
}
first=$(curl -s -o /dev/null -w '%{time_starttransfer} %{time_total} %{size_download}' "$base")
echo "| page | URL | time to first byte, ms | total, ms | bytes |"
echo "|---|---|---|---|---|"
awk '{printf "| first page, cold (one trigger.get of 100) | `/` | %.1f | %.1f | %d |\n", $1*1000, $2*1000, $3}' <<<"$first"
measure "first page, cached" ""
measure "text filter (100 matches)" "?q=node42"
measure "text filter, OID (11 matches)" "?q=1.3.6.1.4.1.3043.7.55.4.10999"
measure "group filter" "?group=%3A%3Aproblem%3A%3A"
measure "deep page" "?page=900"
measure "sorted by description, descending" "?sort=description&order=desc"
measure "no match" "?q=nothing-matches-this"
echo
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
