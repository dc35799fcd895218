#!/usr/bin/env bash
# Checks examples/prometheus: the scrape configuration and the alert rules
# load (promtool check config / check rules), the rules' unit tests pass
# (promtool test rules), the user docs show no alert rule of their own
# (they point to the file, so there is one copy), and each scrape job that
# docs/admin.md shows is the one in prometheus.yml. Exits 77 (skipped)
# without promtool (Debian package prometheus).
# Usage: check_prometheus.sh SOURCE_DIR
set -euo pipefail
src=$(cd "${1:?usage: check_prometheus.sh SOURCE_DIR}" && pwd)
dir="$src/examples/prometheus"
if ! command -v promtool >/dev/null; then
  echo "SKIP: promtool not installed (Debian package prometheus)"; exit 77
fi
cd "$dir"
promtool check config prometheus.yml
promtool check rules relvane.rules.yml
promtool test rules relvane.rules.test.yml
echo "ok: examples/prometheus loads and its alerts fire as tested"
if grep -n -E '^[[:space:]-]*alert:' "$src/README.md" "$src/docs/admin.md"; then
  echo "FAIL: an alert rule written out in the docs; point to examples/prometheus/relvane.rules.yml instead"; exit 1
fi
echo "ok: the docs carry no second copy of the rules"
python3 - "$src/docs/admin.md" prometheus.yml <<'PY'
import sys, yaml
jobs = {j["job_name"]: j for j in yaml.safe_load(open(sys.argv[2]))["scrape_configs"]}
lines = open(sys.argv[1]).read().split("\n")
shown = 0
for i, line in enumerate(lines):
    if line != "    scrape_configs:":
        continue
    block = []
    for l in lines[i:]:
        if l and not l.startswith("    "):
            break
        block.append(l[4:])
    for job in yaml.safe_load("\n".join(block))["scrape_configs"]:
        shown += 1
        # The token variant (HTTP.Token set) is the shipped job plus its
        # authorization, which prometheus.yml carries as a comment.
        job.pop("authorization", None)
        if jobs.get(job["job_name"]) != job:
            sys.exit("FAIL: docs/admin.md shows the job %s unlike examples/prometheus/prometheus.yml" % job["job_name"])
if shown == 0:
    sys.exit("FAIL: docs/admin.md shows no scrape job")
print("ok: the %d scrape jobs in docs/admin.md are those of prometheus.yml" % shown)
PY
