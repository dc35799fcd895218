#!/usr/bin/env bash
# Checks docs/relvane.8: man renders it without a single warning, and it
# names every configuration key the daemon reads (as CONFIG_KEYS, a program
# printing them one a line, lists them).
# Usage: check_manpage.sh SOURCE_DIR CONFIG_KEYS
set -euo pipefail
src=${1:?usage: check_manpage.sh SOURCE_DIR CONFIG_KEYS}
config_keys=${2:?usage: check_manpage.sh SOURCE_DIR CONFIG_KEYS}
page="$src/docs/relvane.8"
if ! command -v man >/dev/null || ! command -v groff >/dev/null; then
  echo "SKIP: man or groff not installed"; exit 77
fi
fail=0
out=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || { echo "FAIL: man failed"; fail=1; }
if [ -n "$out" ]; then echo "FAIL: man --warnings printed:"; echo "$out"; fail=1; else echo "ok: renders without warnings"; fi

# At 80 columns no word is split at a line end: neither hyphenated (U+2010)
# nor broken after a hyphen inside it (RELVANE-MIB.txt, X-Real-Ip).
split=$(MANWIDTH=80 man -l "$page" 2>/dev/null | col -b | grep -nE '[[:alnum:]](-|‐)$' || true)
if [ -n "$split" ]; then
  echo "FAIL: words split at the end of a line at 80 columns:"; echo "$split"; fail=1
else
  echo "ok: no word split at 80 columns"
fi

text=$(MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
keys=$("$config_keys") || { echo "FAIL: $config_keys failed"; exit 1; }
# A table that lost its keys would pass every check below.
[ "$(wc -l <<<"$keys")" -ge 40 ] || { echo "FAIL: $config_keys printed too few keys:"; echo "$keys"; exit 1; }
for key in $keys \
    RELVANE_DEBUG_HANDLERS RELVANE_DEBUG_AGENTX RELVANE_DEBUG_TRAP_DEADLINE_MS TELMIR_DEBUG_HANDLERS TELMIR_DEBUG_AGENTX RELVANE_CACHELIFETIME -version SIGUSR2 /trap /debug/maptable /debug/vars /metrics "status page for people" NOTIFY_SOCKET; do
  grep -qF -- "$key" <<<"$text" || { echo "FAIL: the page does not mention $key"; fail=1; }
done
[ $fail -eq 0 ] && echo "ok: every key, variable, signal and endpoint is documented"
# The Zabbix releases the client knows (Connection::kNewestKnown is the top).
grep -qF "Supported Zabbix releases: 5.4 to 8.0" <<<"$text" || { echo "FAIL: the page does not state the supported Zabbix range"; fail=1; }
exit $fail
