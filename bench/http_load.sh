#!/usr/bin/env bash
# HTTP load runs against the daemon binary, a private snmpd + snmptrapd and
# the fake Zabbix (bounded; a few minutes at most):
#  - 2,000 /trap requests from 32 concurrent connections (immediate mode):
#    every request answered, every notification counted at snmptrapd, the
#    task count and RSS from the status page before and after;
#  - wrk against /debug/maptable with a 10,000-trigger table for 10 s.
# Both are disabled cases of the test suite, run here on their own.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v wrk >/dev/null || { echo "http_load: wrk is missing (scripts/setup-deps)" >&2; exit 1; }
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target relvane relvane_tests >/dev/null
build/tests/relvane_tests --gtest_also_run_disabled_tests \
  --gtest_filter='HttpDaemon.DISABLED_LoadTrapRequests:HttpDaemon.DISABLED_WrkMapTable'
