#!/usr/bin/env bash
# The status page ("/") in a real browser: headless Chromium loads it from
# the daemon (private snmpd, a fake Zabbix with hostile trigger names) and
# the test checks what a person sees: the health section, a filter that
# narrows the object list, hostile names shown as text with no script run,
# and the page's security headers. Takes screenshots; with --screenshots DIR
# they are kept there (docs/images holds the ones the docs show).
#
#   check_status_page.sh SOURCE_DIR RELVANE PAGE_ZABBIX [--screenshots DIR]
#
# Exit status 77 (skipped): chromium or snmpd is missing.
set -euo pipefail
src=$1 relvane=$2 page_zabbix=$3
shots=""
if [ "${4-}" = "--screenshots" ]; then shots=$(realpath "$5"); fi

chromium=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$chromium" ] || ! command -v snmpd >/dev/null; then
  echo "chromium or snmpd missing (scripts/setup-e2e-deps installs chromium): skipped"
  exit 77
fi

work=$(mktemp -d /tmp/relvane-page-XXXXXX)
pids=()
# shellcheck source=../support/own_children.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/own_children.sh"
cleanup() {
  signal_children TERM "${pids[@]}"
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in relvane.log snmpd.log; do [ -f "$work/$f" ] && { echo "== $f" >&2; tail -n 30 "$work/$f" >&2; }; done
  exit 1
}

# shellcheck source=../support/test_ports.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/test_ports.sh"
claim_port snmp_port dgram
claim_port http_port stream

# shellcheck source=../support/private_netsnmp.sh
source "$(dirname "${BASH_SOURCE[0]}")/../support/private_netsnmp.sh"
private_netsnmp "$work"
cat > "$work/agent.conf" <<CONF
master agentx
agentXSocket unix:$work/agentx.sock
agentXPerms 0660 0770
rocommunity public 127.0.0.1
CONF
snmpd -f -Lf "$work/snmpd.log" -C -c "$work/agent.conf" -I -smux "udp:127.0.0.1:$snmp_port" 2>"$work/snmpd.err" &
snmpd_pid=$!
pids+=("$snmpd_pid")
"$page_zabbix" > "$work/zabbix.url" &
pids+=($!)
for _ in $(seq 300); do
  [ -s "$work/zabbix.url" ] && [ -S "$work/agentx.sock" ] && break
  kill -0 "$snmpd_pid" 2>/dev/null || break  # snmpd gave up: no socket will come
  sleep 0.1
done
[ -S "$work/agentx.sock" ] || fail "snmpd did not open its AgentX socket"
zabbix_url=$(head -n1 "$work/zabbix.url")
[ -n "$zabbix_url" ] || fail "the fake Zabbix did not start"

cat > "$work/relvane.json" <<CONF
{
  "AgentX": {"Net": "unix", "Address": "$work/agentx.sock"},
  "HTTP": {"Net": "tcp4", "Listen": "127.0.0.1:$http_port"},
  "ZabbixAPI": {"Endpoint": "$zabbix_url", "User": "Admin", "Secret": "zabbix"},
  "InternalStatus": {"Enabled": true},
  "SNMP": {
    "BaseOID": "1.3.6.1.4.1.3043.7.55",
    "ProblemBaseOID": "1.3.6.1.4.1.3043.8.1.1",
    "OIDGroups": [{"name": "network", "baseoid": "1.3.6.1.4.1.3043.7.56"}],
    "Hostgroups": {"Groups": [{"name": "Linux servers", "oidsuffix": "1"},
                              {"name": "Network devices", "oidsuffix": "2"},
                              {"name": "Lab <b>&amp; \"test\"</b>", "oidsuffix": "3"}]}
  }
}
CONF
"$relvane" -c "$work/relvane.json" 2> "$work/relvane.log" &
pids+=($!)
for _ in $(seq 600); do grep -q ' Ready$' "$work/relvane.log" 2>/dev/null && break; sleep 0.1; done
grep -q ' Ready$' "$work/relvane.log" || fail "relvane did not get ready"
base="http://127.0.0.1:$http_port/"

# Headers, straight from the server.
headers=$(curl -s -D - -o /dev/null "$base") || fail "no answer from the page: $(tail -n 3 "$work/relvane.log")"
grep -qi '^content-type: text/html; charset=utf-8' <<<"$headers" || fail "Content-Type: $headers"
grep -qi "^content-security-policy: default-src 'none'" <<<"$headers" || fail "no CSP forbidding scripts: $headers"
grep -qi '^x-content-type-options: nosniff' <<<"$headers" || fail "no nosniff: $headers"

browser() {
  # A fresh profile for every run; nothing reaches out beyond the page.
  local profile
  profile=$(mktemp -d "$work/profile-XXXXXX")
  HOME="$work" timeout 60 "$chromium" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync --disable-dev-shm-usage \
    --user-data-dir="$profile" --hide-scrollbars "$@" 2>>"$work/chromium.err"
}
dom() { browser --virtual-time-budget=2000 --dump-dom "$1"; }
shot() { browser --virtual-time-budget=2000 --window-size="$2" --screenshot="$3" "$1" >/dev/null; [ -s "$3" ] || fail "no screenshot $3"; }

# What a person sees: the page as the browser built it (the DOM after
# parsing and after any script would have run).
page=$(dom "$base")
for want in 'id="health"' 'Zabbix API' 'AgentX subtrees' 'Mapping-table builds' 'Caches' 'Notifications' \
            'REGISTERED' 'id="objects"' 'id="hostgroups"' 'id="problems"' 'Linux servers' '6.0.14'; do
  grep -qF -- "$want" <<<"$page" || fail "the page lacks $want"
done
# Every hostile name is there as text...
for want in '&lt;script&gt;document.title=' '&lt;img src=x onerror=' '"quoted" &amp; '"'"'single'"'"' &amp;amp; &lt;b&gt;bold&lt;/b&gt;' \
            '&lt;i&gt;evil&lt;/i&gt;-host&amp;co' 'Lab &lt;b&gt;&amp;amp; "test"&lt;/b&gt;' 'desrever' 'end of the long name'; do
  grep -qF -- "$want" <<<"$page" || fail "a hostile text is not shown as text: $want"
done
# ...and none became markup or ran: the DOM has no script or img element, the
# title and the body are as the page wrote them.
grep -qi '<script' <<<"$page" && fail "a <script> element is in the page"
grep -qi '<img' <<<"$page" && fail "an <img> element is in the page"
grep -q 'data-pwned' <<<"$page" && fail "an event handler ran"
grep -q '<title>relvane</title>' <<<"$page" || fail "the title changed"

# The filter: a GET form with the fields q and group; submitting it is
# loading the URL it builds.
grep -q '<form method="get"' <<<"$page" || fail "no GET form"
grep -q 'name="q"' <<<"$page" && grep -q 'name="group"' <<<"$page" || fail "the form lacks its fields"
rows() { grep -o '<tr class="obj">' <<<"$1" | wc -l; }
all=$(rows "$page")
filtered=$(dom "${base}?q=db01&group=")
some=$(rows "$filtered")
[ "$all" -gt "$some" ] && [ "$some" -ge 3 ] || fail "the filter did not narrow the list ($all rows, then $some)"
# The object list only (the problem list below it is not filtered).
objects() { sed -n '/<section id="objects">/,/<section id="hostgroups">/p' <<<"$1"; }
grep -q 'Free disk space is low on db01' <<<"$(objects "$filtered")" || fail "the filter lost a matching row"
grep -q 'High CPU load on web01' <<<"$(objects "$filtered")" && fail "the filter kept a row that does not match"
bygroup=$(dom "${base}?q=&group=network")
[ "$(rows "$bygroup")" -eq 2 ] || fail "the group filter: $(rows "$bygroup") rows, want 2"
details=$(dom "${base}?trigger=20004")
grep -q '1.3.6.1.4.1.3043.7.56.4.11' <<<"$details" || fail "the details lack the description's OID"

out=${shots:-$work}
shot "$base" 1280,1500 "$out/status-page.png"
shot "${base}?q=db01" 1280,1250 "$out/status-page-filtered.png"
echo "status page checked in Chromium: $all rows, $some after the filter"
