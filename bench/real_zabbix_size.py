#!/usr/bin/python3
"""Start-up, memory and walks of 10,000 to 100,000 triggers served from a real Zabbix.

Usage: bench/real_zabbix_size.py [--zabbix 6.0|7.0] [--zabbix-env FILE] [--triggers N]
                                 [--hosts N] [--no-seed] [--keep-set] [--timeout S]
                                 [--only TEXT] [--reference] [--soak MINUTES]
                                 [--relvane PATH] [--out FILE] ...

Brings up the private Zabbix of tests/e2e (`zabbix_up -z VERSION`, 7.0 by
default, torn down at the end), or uses the running one of --zabbix-env
(left running). Seeds N triggers tagged OIDSuffix on N / 100 hosts of their
own group with array calls (2 at a time; about 25 s per 10,000 on a quiet
2-core machine, several times that beside builds); with --zabbix-env,
--no-seed walks the set an earlier run left there with --keep-set.

Then, for each setting below, a fresh snmpd with net-snmp's defaults
(agentXTimeout 1, agentXRetries 5) and a fresh daemon reaching Zabbix
through a counting proxy (tests/e2e/size_check.py). Per setting it records:

- start-up: seconds from the daemon's start to its "Ready" line and to the
  first mapping-table build done (the status page's MappingTable.Elements
  above 0), the build's own duration (/metrics), the API calls made until
  then (trigger.get counted apart, the slowest), build failures logged;
- VmRSS and VmHWM of the daemon (/proc/PID/status) after the build, after
  each walk;
- a cold and at once a warm `snmpbulkwalk -v2c -Cr10` of the default subtree
  with net-snmp's default client timeout (1 s, 5 retries): time, objects,
  the trigger.get calls of the walk alone (the proxy's mark()), the slowest,
  `cat /proc/loadavg` before and after;
- for "default" also a strict walk (`-t 1 -r 0`: it completes only if every
  GETBULK is answered within the second), CacheLifeTime + 1 s after the warm
  one, so from a cold cache again;
- --soak MINUTES: walks again and again for that long, VmRSS/VmHWM after
  each walk and every --soak-sample seconds.

Settings: "default" (the daemon's defaults; --timeout S adds ZabbixAPI.Timeout
S, for comparing with a build that needs it), "large tables" (CacheLifeTime
300, ZabbixAPI.PrefetchBatch 250, ZabbixAPI.Timeout 60) and, with
--reference, "reference: CacheLifeTime 3600" (every record cached: the cost
of the walk itself; not advice). --only TEXT picks the settings whose name
holds TEXT. Before the walks, bench/zabbix_call_profile times one batched
trigger.get of 100 and 1,000 triggers (--no-profile skips it).

Prints Markdown tables for bench/RESULTS.md and writes everything as JSON
(--out). Not part of the test command; see bench/RESULTS.md for durations.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
E2E = os.path.join(REPO, "tests", "e2e")
sys.path.insert(0, E2E)
import peers  # noqa: E402
import size_check  # noqa: E402
import zbx  # noqa: E402

# (name, configuration keys over the defaults, strict walk too)
DEFAULT = ("default", {}, True)
LARGE = ("large tables", {"CacheLifeTime": 300, "ZabbixAPI": {"PrefetchBatch": 250, "Timeout": 60}}, False)
REFERENCE = ("reference: CacheLifeTime 3600", {"CacheLifeTime": 3600, "ZabbixAPI": {"Timeout": 60}}, False)
STRICT = ["-t", "1", "-r", "0"]
GROUP = "RZ Bench"
HOST_PREFIX = "rz-bench-"
PER_HOST = 100  # triggers per host unless --hosts says otherwise


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def memory(pid):
    """VmRSS and VmHWM in kB, or {} once the process is gone."""
    out = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    out[key] = int(value.split()[0])
    except OSError:
        pass
    return out


def mb(kb):
    return "%.0f" % (kb / 1024.0) if kb is not None else "?"


def mem_text(m):
    return "%s / %s MB" % (mb(m.get("VmRSS")), mb(m.get("VmHWM")))


def status_vars(http_port):
    with urllib.request.urlopen("http://127.0.0.1:%d/debug/vars" % http_port, timeout=30) as r:
        return json.loads(r.read())


def base_build_seconds(http_port):
    """relvane_rebuild_last_duration_seconds{kind="base"} of /metrics."""
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % http_port, timeout=30) as r:
        for line in r.read().decode().splitlines():
            if line.startswith("relvane_rebuild_last_duration_seconds") and 'kind="base"' in line:
                return float(line.rsplit(" ", 1)[1])
    return None


def log_lines(path, text):
    with open(path, encoding="utf-8", errors="replace") as f:
        return [line for line in f.read().splitlines() if text in line]


def calls_summary(calls):
    """The proxy's records of a span: trigger.get apart, other methods counted."""
    gets = [c for c in calls if c[0] == "trigger.get"]
    other = {}
    for c in calls:
        if c[0] != "trigger.get":
            other[c[0]] = other.get(c[0], 0) + 1
    return {"calls": len(gets), "calls_by_id": sum(1 for c in gets if c[1]),
            "build_pages": sum(1 for c in gets if c[5]),
            "ids_asked": sum(c[2] for c in gets),
            "slowest_call_s": round(max((c[3] for c in gets), default=0), 3),
            "call_s_total": round(sum(c[3] for c in gets), 2),
            "answer_bytes": sum(c[4] for c in gets), "other_calls": other}


def walk(port, options, timeout):
    """One snmpbulkwalk of the default subtree, its output counted as it
    comes (a million lines would not fit a list comfortably). Returns
    (objects, seconds, exit status, last line of stderr)."""
    argv = ["snmpbulkwalk", "-v2c", "-c", "public", "-On", "-m", "", "-Cr10"] + list(options) + \
        ["127.0.0.1:%d" % port, size_check.BASE_OID]
    objects = 0
    t0 = time.monotonic()
    with tempfile.TemporaryFile() as err:
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=err, text=True)
        timer = threading.Timer(timeout, p.kill)
        timer.start()
        try:
            for line in p.stdout:
                if " = " in line and "No Such" not in line and "No more variables" not in line:
                    objects += 1
            rc = p.wait()
        finally:
            timer.cancel()
        spent = time.monotonic() - t0
        err.seek(0)
        lines = err.read().decode(errors="replace").strip().splitlines()
    return objects, spent, rc, (lines[-1] if lines else "")


def one_walk(kind, options, args, proxy, pid, http_port):
    mark = proxy.mark()
    load_before = loadavg()
    objects, spent, rc, err = walk(args.snmp_port, options, args.walk_timeout)
    load_after = loadavg()
    rec = {"walk": kind, "options": options, "objects": objects, "seconds": round(spent, 2), "rc": rc, "error": err,
           "load_before": load_before, "load_after": load_after, "memory": memory(pid)}
    rec.update(calls_summary(proxy.since(mark)))
    try:
        rec["cache"] = size_check.status_cache(http_port)
    except OSError as e:
        rec["cache"] = {"error": str(e)}
    print("  %s: %d objects in %.1fs, %d trigger.get (slowest %.2fs), RSS/HWM %s, load %s -> %s%s" % (
        kind, objects, spent, rec["calls"], rec["slowest_call_s"], mem_text(rec["memory"]), load_before,
        load_after, "" if rc == 0 else " FAILED (%d): %s" % (rc, err)), flush=True)
    return rec


def soak(args, proxy, pid, http_port):
    """Walks until --soak minutes are over; memory after each walk and
    every --soak-sample seconds in between."""
    samples, walks = [], []
    t0 = time.monotonic()
    end = t0 + 60 * args.soak
    stop = threading.Event()

    def sampler():
        while not stop.wait(args.soak_sample):
            samples.append({"t_s": round(time.monotonic() - t0, 1), "memory": memory(pid)})
    th = threading.Thread(target=sampler, daemon=True)
    th.start()
    try:
        while time.monotonic() < end:
            rec = one_walk("soak %d" % (len(walks) + 1), [], args, proxy, pid, http_port)
            rec["t_s"] = round(time.monotonic() - t0, 1)
            walks.append(rec)
    finally:
        stop.set()
        th.join()
    rss = [w["memory"].get("VmRSS", 0) for w in walks]
    return {"minutes": args.soak, "walks": walks, "samples": samples,
            "completed": sum(1 for w in walks if w["rc"] == 0), "failed": sum(1 for w in walks if w["rc"] != 0),
            "rss_first_kb": rss[0] if rss else None, "rss_last_kb": rss[-1] if rss else None,
            "hwm_last_kb": walks[-1]["memory"].get("VmHWM") if walks else None}


def run_setting(args, env, proxy, procs, snmp, work, setting):
    name, extra, strict = setting
    slug = "".join(ch if ch.isalnum() else "_" for ch in name)
    log = os.path.join(work, "relvane-%s.log" % slug)
    size_check.start_default_snmpd(procs, snmp)
    http_port = peers.free_port()
    conf = size_check.write_default_config(os.path.join(work, "relvane-%s.json" % slug), snmp.socket, http_port,
                                           proxy.url, env["ZBX_USER"], env["ZBX_PASSWORD"], extra)
    rec = {"settings": name, "config": extra, "log": log}
    try:
        mark = proxy.mark()
        t0 = time.monotonic()
        pid = procs.start("relvane", [args.relvane, "-c", conf], log).pid
        alive = lambda: procs.alive("relvane")  # noqa: E731
        peers.wait_for("relvane's Ready line", lambda: any(line.endswith(" Ready") for line in log_lines(log, " Ready")),
                       args.build_wait, alive=alive)
        rec["ready_s"] = round(time.monotonic() - t0, 2)

        def built():
            table = status_vars(http_port).get("MappingTable") or {}
            return table if table.get("Elements", 0) > 0 else None
        try:
            table = peers.wait_for("the first mapping-table build", built, args.build_wait, alive=alive)
        except TimeoutError:
            table = None
        rec["build_done_s"] = round(time.monotonic() - t0, 2) if table else None
        rec["mapping_table"] = table
        rec["build"] = calls_summary(proxy.since(mark))
        rec["build_failures"] = log_lines(log, "Mapping table build failed")
        rec["memory_after_build"] = memory(pid)
        try:
            rec["base_build_s"] = base_build_seconds(http_port)
        except (OSError, ValueError):
            rec["base_build_s"] = None
        print("  Ready after %.1fs; build done after %s (the build itself %ss), %d elements; %d trigger.get "
              "(slowest %.2fs); %d build failures logged; RSS/HWM %s" % (
                  rec["ready_s"], "%.1fs" % rec["build_done_s"] if table else "NEVER (%ds)" % args.build_wait,
                  rec["base_build_s"], (table or {}).get("Elements", 0), rec["build"]["calls"],
                  rec["build"]["slowest_call_s"], len(rec["build_failures"]),
                  mem_text(rec["memory_after_build"])), flush=True)
        for line in rec["build_failures"][:3]:
            print("    " + line, flush=True)
        rec["walks"] = []
        if not table:
            return rec
        kinds = [("cold", [])] + ([] if args.cold_only else [("warm", [])])
        if args.strict_only:
            kinds = []  # the strict walk is then the fresh daemon's first, so cold
        if strict and not args.no_strict:
            kinds.append(("strict (-t 1 -r 0)", STRICT))
        for kind, options in kinds:
            if options is STRICT:
                # Cold again: nothing the walks before left in the cache.
                time.sleep(extra.get("CacheLifeTime", 5) + 1)
            rec["walks"].append(one_walk(kind, options, args, proxy, pid, http_port))
        if args.soak:
            rec["soak"] = soak(args, proxy, pid, http_port)
    except Exception as e:  # record it and go on with the next setting
        rec["error"] = "%s: %s" % (type(e).__name__, e)
        print("  FAILED: %s (log %s)" % (rec["error"], log), flush=True)
    finally:
        procs.stop("relvane")
        procs.stop("snmpd")
    return rec


def profile(binary, env, ids, sizes=(100, 1000), reps=7):
    r = subprocess.run([binary, env["ZBX_API_URL"], env["ZBX_USER"], env["ZBX_PASSWORD"], str(reps)] +
                       [str(s) for s in sizes], input="\n".join(ids) + "\n", capture_output=True, text=True,
                       timeout=600, check=True)
    return [json.loads(line) for line in r.stdout.splitlines() if line.startswith("{")]


def seeded_set(api):
    """{suffix: triggerid} of the bench's hosts, asked 100 hosts at a time
    (one answer for 100,000 triggers would strain the frontend)."""
    groups = api.call("hostgroup.get", {"output": ["groupid"], "filter": {"name": [GROUP]}})
    if not groups:
        return {}, 0
    hosts = [h["hostid"] for h in api.call("host.get", {"output": ["hostid"], "groupids": [groups[0]["groupid"]]})]
    out = {}
    for i in range(0, len(hosts), 100):
        out.update(size_check.tagged_suffixes(api, hosts[i:i + 100]))
    return {k: v for k, v in out.items() if k >= size_check.FIRST_SUFFIX}, len(hosts)


def progress_printer():
    last = {}

    def report(what, done, total):
        step = max(total // 10, 1)
        if done // step != last.get(what, 0) // step or done == total:
            print("  %s: %d of %d" % (what, done, total), flush=True)
        last[what] = done
    return report


def settings_of(args):
    chosen = [DEFAULT, LARGE] + ([REFERENCE] if args.reference else [])
    out = []
    for name, extra, strict in chosen:
        if args.only and args.only not in name:
            continue
        extra = json.loads(json.dumps(extra))
        if args.timeout and "Timeout" not in extra.get("ZabbixAPI", {}):
            extra.setdefault("ZabbixAPI", {})["Timeout"] = args.timeout
            name += ", ZabbixAPI.Timeout %d" % args.timeout
        out.append((name, extra, strict))
    return out


def print_tables(out):
    print("\n{:,} triggers on {:,} hosts (%s), {:,} tagged OIDSuffix in all; Zabbix %s; relvane %s; "
          "load average %s at the start, %s at the end".format(out["triggers"], out["hosts"], out.get("mapped") or 0) % (
              "seeded before" if out.get("seed_s") is None else "seeded in %.0f s" % out["seed_s"],
              out.get("zabbix"), out["relvane"], out["load_start"], out.get("load_end")))
    print("\n| Settings | Ready | first build done | build (/metrics) | trigger.get until built | slowest | "
          "build failures logged | VmRSS / VmHWM after build |\n|---|---:|---:|---:|---:|---:|---:|---:|")
    for r in out["runs"]:
        if "ready_s" not in r:
            print("| %s | failed: %s | | | | | | |" % (r["settings"], r.get("error")))
            continue
        b = r.get("build", {})
        print("| %s | %.1f s | %s | %s | %s | %.2f s | %d | %s |" % (
            r["settings"], r["ready_s"], "%.1f s" % r["build_done_s"] if r.get("build_done_s") else "never",
            "%.1f s" % r["base_build_s"] if r.get("base_build_s") is not None else "?", b.get("calls", 0),
            b.get("slowest_call_s", 0), len(r.get("build_failures", [])),
            mem_text(r.get("memory_after_build", {}))))
    print("\n| Settings | walk | objects | time | trigger.get | slowest call | VmRSS / VmHWM after | "
          "load before | load after | result |\n|---|---|---:|---:|---:|---:|---:|---|---|---|")
    for r in out["runs"]:
        for w in r.get("walks", []) + (r.get("soak") or {}).get("walks", [])[-1:]:
            print("| %s | %s | {:,} | %.1f s | %d | %.2f s | %s | %s | %s | %s |".format(w["objects"]) % (
                r["settings"], w["walk"], w["seconds"], w["calls"], w["slowest_call_s"],
                mem_text(w["memory"]), w["load_before"], w["load_after"],
                "completed" if w["rc"] == 0 else "**failed**: " + w["error"]))
    for r in out["runs"]:
        s = r.get("soak")
        if s:
            print("\nSoak, %s: %g minutes, %d walks completed, %d failed; VmRSS after the first walk %s MB, "
                  "after the last %s MB; VmHWM %s MB." % (
                      r["settings"], s["minutes"], s["completed"], s["failed"], mb(s["rss_first_kb"]),
                      mb(s["rss_last_kb"]), mb(s["hwm_last_kb"])))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--zabbix", choices=["6.0", "7.0"], default="7.0", help="passed to zabbix_up -z")
    ap.add_argument("--zabbix-env", help="use this running Zabbix (left running)")
    ap.add_argument("--relvane", default=os.path.join(REPO, "build", "src", "relvane"))
    ap.add_argument("--profile", default=os.path.join(REPO, "build", "bench", "zabbix_call_profile"))
    ap.add_argument("--triggers", type=int, default=10000)
    ap.add_argument("--hosts", type=int, help="default: one per %d triggers" % PER_HOST)
    ap.add_argument("--workers", type=int, default=2, help="create calls at a time while seeding")
    ap.add_argument("--no-seed", action="store_true", help="with --zabbix-env: walk the set seeded before")
    ap.add_argument("--keep-set", action="store_true",
                    help="with --zabbix-env: leave the seeded triggers (a --no-seed run always leaves them)")
    ap.add_argument("--only", help="run only the settings whose name contains this text")
    ap.add_argument("--reference", action="store_true", help="also the CacheLifeTime 3600 row")
    ap.add_argument("--timeout", type=int, help="add ZabbixAPI.Timeout to the settings that keep its default")
    ap.add_argument("--cold-only", action="store_true")
    ap.add_argument("--no-strict", action="store_true", help="skip the strict walk of the default settings")
    ap.add_argument("--strict-only", action="store_true",
                    help="of the default settings only the strict walk (at 100,000 a walk takes about 17 minutes)")
    ap.add_argument("--soak", type=float, default=0, help="minutes of repeated walks per setting")
    ap.add_argument("--soak-sample", type=float, default=60, help="seconds between memory samples in the soak")
    ap.add_argument("--build-wait", type=int, default=1800, help="seconds to wait for Ready and the first build")
    ap.add_argument("--walk-timeout", type=int, default=7200, help="seconds before a walk is killed")
    ap.add_argument("--no-profile", action="store_true")
    ap.add_argument("--out")
    args = ap.parse_args()
    if args.no_seed and not args.zabbix_env:
        ap.error("--no-seed needs --zabbix-env")
    hosts = args.hosts or max(1, args.triggers // PER_HOST)
    settings = settings_of(args)
    work = tempfile.mkdtemp(prefix="relvane-size-bench.")
    envfile = args.zabbix_env or os.path.join(work, "zabbix.env")
    procs = peers.Procs()
    out = {"triggers": args.triggers, "hosts": hosts, "relvane": args.relvane, "runs": [],
           "started": time.strftime("%Y-%m-%d %H:%M:%S %Z"), "load_start": loadavg()}
    try:
        if not args.zabbix_env:
            print("== zabbix_up -z %s" % args.zabbix, flush=True)
            subprocess.run([os.path.join(E2E, "zabbix_up"), "-z", args.zabbix, "-e", envfile], check=True,
                           stdout=subprocess.DEVNULL, timeout=1800)
        env = zbx.load_env(envfile)
        out["zabbix"] = env.get("ZBX_VERSION")
        if not (out["zabbix"] or "").startswith(args.zabbix):
            print("== note: %s runs Zabbix %s, not %s" % (envfile, out["zabbix"], args.zabbix), flush=True)
        api = zbx.Api(env["ZBX_API_URL"], timeout=1800)
        api.login(env["ZBX_USER"], env["ZBX_PASSWORD"])
        if args.no_seed:
            seeded, hosts = seeded_set(api)
            out.update(triggers=len(seeded), hosts=hosts, seed_s=None)
            print("== %d triggers on %d hosts seeded before" % (len(seeded), hosts), flush=True)
        else:
            print("== seeding %d triggers on %d hosts" % (args.triggers, hosts), flush=True)
            t0 = time.monotonic()
            seeded = size_check.seed(api, args.triggers, hosts, GROUP, HOST_PREFIX, workers=args.workers,
                                     progress=progress_printer())
            out["seed_s"] = round(time.monotonic() - t0, 1)
        out["mapped"] = int(api.call("trigger.get", {"countOutput": True, "tags": [{"tag": "OIDSuffix"}]}))
        print("== %d triggers seeded%s; %d tagged OIDSuffix in all (%d objects expected)" % (
            len(seeded), "" if out.get("seed_s") is None else " in %.0fs" % out["seed_s"], out["mapped"],
            10 * out["mapped"]), flush=True)
        ids = [seeded[s] for s in sorted(seeded)]
        if os.access(args.profile, os.X_OK) and not args.no_profile and ids:
            print("== profile", flush=True)
            out["profile"] = profile(args.profile, env, ids)
            for p in out["profile"]:
                print("  %(triggers)d triggers: call %(call_s).3fs, exchange %(exchange_s).3fs, "
                      "decode %(decode_s).4fs (%(decode_share).1f%%; CPU %(decode_cpu_s).4fs)" % dict(
                          p, decode_share=100 * p["decode_share"]))
        snmp = peers.SnmpPeers(procs, work)
        args.snmp_port = snmp.snmp_port
        longest = max([60] + [s[1].get("ZabbixAPI", {}).get("Timeout", 10) for s in settings])
        proxy = size_check.CallCounter(env["ZBX_API_URL"], timeout=longest + 60)
        for setting in settings:
            print("== %s (%s)" % (setting[0], json.dumps(setting[1])), flush=True)
            out["runs"].append(run_setting(args, env, proxy, procs, snmp, work, setting))
            if args.out:  # a long run keeps what it has
                with open(args.out, "w") as f:
                    json.dump(out, f, indent=1)
        proxy.close()
        if args.zabbix_env and not args.keep_set and not args.no_seed:
            print("== removing the seeded set", flush=True)
            size_check.clear(api, GROUP, HOST_PREFIX)
    finally:
        procs.stop_all()
        if not args.zabbix_env and os.path.exists(envfile):
            subprocess.run([os.path.join(E2E, "zabbix_down"), "-e", envfile], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=300)
    out["load_end"] = loadavg()
    print_tables(out)
    if args.out:
        with open(args.out, "w") as f:
            json.dump(out, f, indent=1)
    print("\n(work directory with the daemon's logs: %s)" % work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
