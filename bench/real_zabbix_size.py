#!/usr/bin/python3
"""Walks of 10,000 triggers (100,000 objects) served from a real Zabbix.

Usage: bench/real_zabbix_size.py [--relvane PATH] [--profile PATH] [--triggers N]
                                 [--hosts N] [--zabbix-env FILE] [--out FILE]

Brings up the private Zabbix 6.0 of tests/e2e (zabbix_up; or uses the running
one of --zabbix-env, seeded anew and left running), seeds N triggers tagged
OIDSuffix (default 10,000 on 100 hosts, array calls), then for each setting
below starts snmpd with net-snmp's defaults (agentXTimeout 1, agentXRetries
5) and the daemon (Zabbix reached through a counting proxy), and times a cold
and then a warm `snmpbulkwalk -v2c -Cr10` of the default subtree with the
client's default timeout (1 s, 5 retries; --strict: no retries, so a walk
completes only when every GETBULK was answered within the second). Counts the trigger.get calls
of each walk. Then profiles one batched trigger.get of 100 and of 1,000
triggers (bench/zabbix_call_profile). Prints a Markdown table and writes the
records as JSON (--out). Not part of the test command: about 10-15 minutes.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
E2E = os.path.join(REPO, "tests", "e2e")
sys.path.insert(0, E2E)
import peers  # noqa: E402
import size_check  # noqa: E402
import zbx  # noqa: E402

# (name, configuration keys over the defaults)
# (name, configuration keys over the defaults). The mapping-table build
# fetches every tagged trigger in one call, which for 10,000 took 10 s
# here: ZabbixAPI.Timeout (10 s) is raised everywhere so that a slow build
# does not leave nothing to walk; it changes nothing else.
SETTINGS = [
    ("large tables", {"CacheLifeTime": 60, "ZabbixAPI": {"Timeout": 60}}),
    ("large tables, PrefetchBatch 250", {"CacheLifeTime": 60, "ZabbixAPI": {"Timeout": 60, "PrefetchBatch": 250}}),
    ("default", {"ZabbixAPI": {"Timeout": 60}}),
    # Not a recommendation: the cost of the walk itself, every record cached.
    ("reference: CacheLifeTime 3600", {"CacheLifeTime": 3600, "ZabbixAPI": {"Timeout": 60}}),
]
# net-snmp's defaults (1 s, 5 retries); --strict: no retries, so the walk
# fails at the first GETBULK that takes longer than the second.
WALK_OPTIONS = []
KINDS = ["cold", "warm"]
GROUP = "RZ Bench"
HOST_PREFIX = "rz-bench-"


def walk_with(relvane, env, proxy, procs, snmp, work, name, extra):
    snmp_log = os.path.join(work, "relvane-%s.log" % "".join(ch if ch.isalnum() else "_" for ch in name))
    size_check.start_default_snmpd(procs, snmp)
    http_port = peers.free_port()
    conf = size_check.write_default_config(os.path.join(work, "relvane-bench.json"), snmp.socket, http_port,
                                           proxy.url, env["ZBX_USER"], env["ZBX_PASSWORD"], extra)
    peers.start_relvane(procs, relvane, conf, snmp_log, timeout=300)
    rec = {"settings": name, "config": extra}
    try:
        for kind in KINDS:
            mark = proxy.mark()
            rows, spent, rc, err = size_check.bulkwalk(snmp.snmp_port, options=WALK_OPTIONS, timeout=1800)
            calls = size_check.CallCounter.fetches(proxy.since(mark))
            rec[kind] = {"objects": len(rows), "seconds": round(spent, 2), "calls": len(calls), "rc": rc,
                         "error": err, "slowest_call_s": round(max((c[3] for c in calls), default=0), 3),
                         "call_s_total": round(sum(c[3] for c in calls), 2),
                         "cache": size_check.status_cache(http_port)}
            print("  %s %s: %d objects in %.1fs, %d calls (slowest %.2fs)%s" % (
                name, kind, len(rows), spent, len(calls), rec[kind]["slowest_call_s"],
                "" if rc == 0 else " FAILED: " + err), flush=True)
    finally:
        procs.stop("relvane")
        procs.stop("snmpd")
    return rec


def profile(binary, env, ids, sizes=(100, 1000), reps=7):
    r = subprocess.run([binary, env["ZBX_API_URL"], env["ZBX_USER"], env["ZBX_PASSWORD"], str(reps)] +
                       [str(s) for s in sizes], input="\n".join(ids) + "\n", capture_output=True, text=True,
                       timeout=600, check=True)
    return [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--relvane", default=os.path.join(REPO, "build", "src", "relvane"))
    ap.add_argument("--profile", default=os.path.join(REPO, "build", "bench", "zabbix_call_profile"))
    ap.add_argument("--triggers", type=int, default=10000)
    ap.add_argument("--hosts", type=int, default=100)
    ap.add_argument("--zabbix-env")
    ap.add_argument("--out")
    ap.add_argument("--strict", action="store_true", help="walk with -r 0")
    ap.add_argument("--cold-only", action="store_true")
    ap.add_argument("--only", help="run only the settings whose name contains this text")
    ap.add_argument("--no-seed", action="store_true", help="with --zabbix-env: walk the set seeded before")
    ap.add_argument("--no-profile", action="store_true")
    ap.add_argument("--keep-set", action="store_true", help="with --zabbix-env: leave the seeded triggers")
    args = ap.parse_args()
    if args.cold_only:
        KINDS[:] = ["cold"]
    if args.strict:
        WALK_OPTIONS[:] = ["-t", "1", "-r", "0"]
    work = tempfile.mkdtemp(prefix="relvane-size-bench.")
    envfile = args.zabbix_env or os.path.join(work, "zabbix.env")
    procs = peers.Procs()
    out = {"triggers": args.triggers, "hosts": args.hosts, "walks": []}
    try:
        if not args.zabbix_env:
            print("== zabbix_up", flush=True)
            subprocess.run([os.path.join(E2E, "zabbix_up"), "-e", envfile], check=True,
                           stdout=subprocess.DEVNULL, timeout=400)
        env = zbx.load_env(envfile)
        out["zabbix"] = env.get("ZBX_VERSION")
        api = zbx.Api(env["ZBX_API_URL"], timeout=600)
        api.login(env["ZBX_USER"], env["ZBX_PASSWORD"])
        t0 = time.monotonic()
        if args.no_seed:  # the set of an earlier run, still in Zabbix
            seeded = {k: v for k, v in size_check.tagged_suffixes(api).items() if k >= size_check.FIRST_SUFFIX}
        else:
            seeded = size_check.seed(api, args.triggers, args.hosts, GROUP, HOST_PREFIX)
        out["seed_s"] = round(time.monotonic() - t0, 1)
        out["mapped"] = len(size_check.tagged_suffixes(api))
        print("== seeded %d triggers on %d hosts in %.0fs; %d mapped in all" % (
            len(seeded), args.hosts, out["seed_s"], out["mapped"]), flush=True)
        ids = [seeded[s] for s in sorted(seeded)]
        if os.access(args.profile, os.X_OK) and not args.no_profile:
            print("== profile", flush=True)
            out["profile"] = profile(args.profile, env, ids)
            for p in out["profile"]:
                print("  %(triggers)d triggers: call %(call_s).3fs, exchange %(exchange_s).3fs, "
                      "decode %(decode_s).4fs (%(decode_share).1f%%; CPU %(decode_cpu_s).4fs)" % dict(p, decode_share=100 * p["decode_share"]))
        snmp = peers.SnmpPeers(procs, work)
        proxy = size_check.CallCounter(env["ZBX_API_URL"])
        for name, extra in SETTINGS:
            if args.only and args.only not in name:
                continue
            print("== %s" % name, flush=True)
            out["walks"].append(walk_with(args.relvane, env, proxy, procs, snmp, work, name, extra))
        proxy.close()
        if args.zabbix_env and not args.keep_set:
            size_check.clear(api, GROUP, HOST_PREFIX)
    finally:
        procs.stop_all()
        if not args.zabbix_env and os.path.exists(envfile):
            subprocess.run([os.path.join(E2E, "zabbix_down"), "-e", envfile], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=120)
    print("\n| Settings | walk | objects | time | trigger.get | slowest call |\n|---|---|---:|---:|---:|---:|")
    for w in out["walks"]:
        for kind in KINDS:
            r = w[kind]
            print("| %s | %s | %d | %.1f s | %d | %.2f s |%s" % (w["settings"], kind, r["objects"], r["seconds"],
                                                              r["calls"], r["slowest_call_s"],
                                                              "" if r["rc"] == 0 else " failed"))
    if args.out:
        with open(args.out, "w") as f:
            json.dump(out, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
