#!/usr/bin/env python3
"""Turns the records of one scripts/bench run into the generated section of
bench/RESULTS.md and a short summary with each target met or missed.

  walkreport.py --walk walk.json [--gbench DIR] --results bench/RESULTS.md

The section sits between two marker lines; everything else in the file is
kept. Exits 0 whether targets are met or not (a bench reports, it does not
gate); 1 only when the records are unusable.
"""
import argparse
import json
import os
import statistics
import sys

BEGIN = "<!-- scripts/bench: generated section, begin -->"
END = "<!-- scripts/bench: generated section, end -->"
C = "C subagent"
WARM = "relvane (warm)"


def med(xs):
    return statistics.median(xs) if xs else float("nan")


def fmt_ratio(x):
    return "%.2f×" % x if x == x else "—"


class Report:
    def __init__(self, walk, gbench):
        self.w = walk
        self.g = gbench
        self.lines = []
        self.targets = []  # (what, value text, target text, met)

    def out(self, s=""):
        self.lines.append(s)

    def target(self, what, value, goal, met):
        self.targets.append((what, value, goal, met))

    # ---- walk tables ----
    def per_object(self, client, source):
        cell = self.w["walks"][client][source]
        return (med(cell["wall"]) - self.w["baseline_s"][client]) / self.objects * 1e6

    def walk_tables(self):
        w = self.w
        self.objects = 12 * w["config"]["rows"]
        reps = w["config"]["reps"]
        for client in w["clients"]:
            cells = w["walks"][client]
            c_per = self.per_object(client, C)
            self.out("**%s** (client start-up, a walk of an empty subtree: %.1f ms)" %
                     (client, w["baseline_s"][client] * 1e3))
            self.out()
            self.out("| Source | median | min–max | µs/object | vs C | snmpd CPU µs/object | source CPU µs/object |")
            self.out("|---|---:|---:|---:|---:|---:|---:|")
            for source in w["sources"]:
                cell = cells[source]
                per = self.per_object(client, source)
                n = len(cell["wall"]) * self.objects
                self.out("| %s | %.0f ms | %.0f–%.0f ms | %.1f | %s | %.1f | %s |" % (
                    source, med(cell["wall"]) * 1e3, min(cell["wall"]) * 1e3, max(cell["wall"]) * 1e3, per,
                    fmt_ratio(per / c_per), cell["snmpd_cpu"] / n * 1e6,
                    "—" if source == "snmpd-native" else "%.1f" % (cell["source_cpu"] / n * 1e6)))
            self.out()
        self.out("Each cell: %d whole-process runs of the client, interleaved source by source. "
                 "µs/object = (median − client start-up) / %d objects. CPU per object: the CPU time "
                 "(all threads, /proc/<pid>/task/*/schedstat) the process spent during the runs, over every "
                 "object walked. pass_persist's CPU is its Perl process; snmpd's own share for it is in the "
                 "snmpd column." % (reps, self.objects))
        self.out()
        if "warm_trigger_gets" in w:
            self.out("The warm instance asked Zabbix %d times (`trigger.get`) during all these walks." %
                     w["warm_trigger_gets"])
            self.out()
        for client in ("snmpbulkwalk -Cr10", "snmpbulkwalk -Cr50"):
            if client not in w["walks"]:
                continue
            ours, c, pp = (self.per_object(client, s) for s in (WARM, C, "pass_persist"))
            self.target("bulk walk (%s) per object ≤ 0.8× C subagent" % client.split()[-1],
                        "%.1f µs vs %.1f µs (%.2f×)" % (ours, c, ours / c), "≤ 0.80×", ours <= 0.8 * c)
            self.target("bulk walk (%s) per object ≤ pass_persist" % client.split()[-1],
                        "%.1f µs vs %.1f µs" % (ours, pp), "≤ pass_persist", ours <= pp)
        cell = w["walks"]["snmpbulkwalk -Cr10"][WARM]
        cpu = cell["source_cpu"] / (len(cell["wall"]) * self.objects) * 1e6
        self.target("relvane's own CPU per object (bulk -Cr10, warm)", "%.2f µs" % cpu, "≤ 3 µs", cpu <= 3)

    def latency_table(self):
        lat = self.w["latency"]
        n = self.w["config"]["requests"]
        self.out("| Source | GET median | GET min–max | GET vs C | GETNEXT median | GETNEXT min–max | GETNEXT vs C | "
                 "snmpd CPU µs/request | source CPU µs/request |")
        self.out("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        cget = med(lat["get"][C]["median_us"])
        cnext = med(lat["getnext"][C]["median_us"])
        for source in self.w["sources"]:
            g, nx = lat["get"][source], lat["getnext"][source]
            reqs = (g["runs"] + nx["runs"]) * n
            errs = g["errors"] + nx["errors"]
            self.out("| %s | %.0f µs | %.0f–%.0f µs | %s | %.0f µs | %.0f–%.0f µs | %s | %.1f | %s |" % (
                source + (" (%d wrong answers)" % errs if errs else ""),
                med(g["median_us"]), min(g["min_us"]), max(g["max_us"]), fmt_ratio(med(g["median_us"]) / cget),
                med(nx["median_us"]), min(nx["min_us"]), max(nx["max_us"]), fmt_ratio(med(nx["median_us"]) / cnext),
                (g["snmpd_cpu"] + nx["snmpd_cpu"]) / reqs * 1e6,
                "—" if source == "snmpd-native" else "%.1f" % ((g["source_cpu"] + nx["source_cpu"]) / reqs * 1e6)))
        self.out()
        runs = lat["get"][C]["runs"]
        self.out("%d sequential requests from one process (bench/walk/latency_client.c, net-snmp's library, "
                 "one synchronous call timed per request), %d runs per source interleaved; the median column is "
                 "the median of the runs' medians, min–max over all requests." % (n, runs))
        self.out()
        for mode, cref in (("get", cget), ("getnext", cnext)):
            ours = med(lat[mode][WARM]["median_us"])
            self.target("%s median latency ≤ 0.9× C subagent" % mode.upper(),
                        "%.0f µs vs %.0f µs (%.2f×)" % (ours, cref, ours / cref), "≤ 0.90×", ours <= 0.9 * cref)

    def calls_table(self):
        rows = self.w["zabbix_calls"]
        rowsn = self.w["config"]["rows"]
        batch = self.w["config"]["prefetch"]
        self.out("| Instance | PrefetchBatch | fake answers in | trigger.get per walk | walk time | objects |")
        self.out("|---|---:|---:|---:|---:|---:|")
        for r in rows:
            self.out("| %s | %s | %d ms | %d | %.2f s | %d |" % (
                r["source"], r["prefetch"] if r["prefetch"] is not None else "0 (off)", r["delay_ms"], r["calls"],
                r["wall_s"], r["objects"]))
        self.out()
        self.out("snmpwalk (one GETNEXT per object) of the default subtree with %d triggers, `CacheLifeTime` 1 s, "
                 "started after the records went stale; the fake Zabbix counts the calls." % rowsn)
        self.out()
        pre = [r for r in rows if r["prefetch"] is not None]
        if pre:
            worst = max(r["calls"] for r in pre)
            limit = rowsn // batch + 10 if batch else 0
            self.target("trigger.get per cold walk with PrefetchBatch %d" % batch, "%d" % worst,
                        "≤ %d" % limit, worst <= limit)
            slow = self.w["config"]["delay_ms"]
            off = [r["wall_s"] for r in rows if r["prefetch"] is None and r["delay_ms"] == slow]
            on = [r["wall_s"] for r in pre if r["delay_ms"] == slow]
            if off and on:
                speedup = med(off) / med(on)
                self.target("cold walk against the %d ms fake, prefetch vs none" % slow, "%.1f× faster" % speedup,
                            "≥ 10×", speedup >= 10)

    # ---- earlier benchmarks ----
    def gbench(self, name):
        path = os.path.join(self.g, name + ".json") if self.g else ""
        if not path or not os.path.exists(path):
            return None
        with open(path) as f:
            data = json.load(f)
        runs = {}
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            runs[b.get("run_name", b["name"])] = b
        return runs

    @staticmethod
    def ns(b):
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        return b["cpu_time"] * scale

    def earlier(self):
        self.out("| Benchmark | Measured (CPU time) | Target | |")
        self.out("|---|---:|---|---|")
        any_ = False
        reg = self.gbench("registry_bench")
        if reg and "BM_GetNextIndexed" in reg and "BM_GetNextLinearScan" in reg:
            any_ = True
            fast, slow = self.ns(reg["BM_GetNextIndexed"]), self.ns(reg["BM_GetNextLinearScan"])
            self.row("registry GetNext, 100,000 objects", "%.0f ns" % fast, "< 2 µs", fast < 2000)
            self.row("registry vs scan of sorted texts", "%.0f×" % (slow / fast), "≥ 100×", slow / fast >= 100)
        dec = self.gbench("zabbix_decode_bench")
        if dec:
            rate = {k.split("/")[0]: v.get("bytes_per_second", 0) for k, v in dec.items()}
            ours, dom = rate.get("BM_OnDemandDecode", 0), rate.get("BM_NlohmannDOMDecode", 0)
            if ours and dom:
                any_ = True
                self.row("decode 10,000 triggers (simdjson vs nlohmann DOM)",
                         "%.0f vs %.0f MB/s = %.1f×" % (ours / 1e6, dom / 1e6, ours / dom), "≥ 5×", ours / dom >= 5)
        mt = self.gbench("mapping_table_bench")
        if mt:
            by = {k.split("/")[0]: v for k, v in mt.items()}
            if "BM_BaseBuild" in by:
                any_ = True
                b = by["BM_BaseBuild"]
                self.row("mapping-table base build, 100,000 triggers", "%.0f ms" % (self.ns(b) / 1e6), "< 300 ms",
                         self.ns(b) < 300e6)
                if "table_MB" in b:
                    self.row("memory kept by the built table", "%.1f MB" % b["table_MB"], "< 200 MB",
                             b["table_MB"] < 200)
            if "BM_JSONString" in by:
                any_ = True
                d = by["BM_JSONString"]
                self.row("mapping-table JSON dump (%.1f MB)" % d.get("doc_MB", 0), "%.0f ms" % (self.ns(d) / 1e6),
                         "< 300 ms", self.ns(d) < 300e6)
        if not any_:
            self.out("| (not run) | | | |")
        self.out()

    def row(self, what, value, goal, met):
        self.out("| %s | %s | %s | %s |" % (what, value, goal, "met" if met else "**missed**"))
        self.target(what, value, goal, met)

    # ---- the whole section ----
    def build(self):
        w = self.w
        m = w["machine"]
        self.out(BEGIN)
        self.out("## Side-by-side walk bench (`scripts/bench`, bench/walk/)")
        self.out()
        self.out("The same %d objects (%d tagged triggers × the 10 trigger fields relvane serves: 7 Integer, "
                 "3 OctetString) served by one private snmpd under separate subtrees: by snmpd itself "
                 "(`override` lines, the floor), a C AgentX subagent on net-snmp's agent library and a Perl "
                 "NetSNMP::agent subagent and a `pass_persist` script (each binary search over a sorted list), and "
                 "relvane fed by the bench's fake Zabbix: warm (`CacheLifeTime` 3600 s, filled by a warm-up walk) "
                 "and cold (`CacheLifeTime` 1 s, each walk started after the records went stale). All walks are "
                 "checked byte-identical, OIDs re-based, before anything is timed. snmpd: AgentX over a private "
                 "socket, `agentXTimeout 1`, `agentXRetries 5`."
                 % (12 * w["config"]["rows"], w["config"]["rows"]))
        self.out()
        self.out("Machine: %s, %d CPUs; snmpd, subagents, fakes and clients all pinned to CPU %d. Kernel %s, "
                 "net-snmp %s, %s, Perl %s. relvane: Release build. Measured %s in %.0f s; load average %s at the start, "
                 "%s at the end." % (m.get("cpu", "?"), m.get("cpus", 0), m.get("pinned_cpu", 0), m.get("kernel", "?"),
                                     m.get("snmpd", "?"), m.get("cc", "?"), m.get("perl", "?"), m.get("date", "?"),
                                     w.get("elapsed_s", 0), " ".join(m.get("loadavg_start", [])),
                                     " ".join(m.get("loadavg_end", []))))
        self.out()
        self.out("Reference figures measured earlier on this machine class (quiet, pinned, medians): per object in "
                 "a bulk walk with max-repetitions 10, snmpd-native ≈ 4 µs, C subagent ≈ 20 µs, pass_persist ≈ 16 µs, "
                 "Perl ≈ 35 µs; GET latency native ≈ 16 µs, C subagent ≈ 35 µs; snmpd's own CPU on the AgentX path "
                 "≈ 8 µs per object.")
        self.out()
        if w.get("note"):
            self.out(w["note"])
            self.out()
        self.out("### Walks")
        self.out()
        self.walk_tables()
        self.out("### GET and GETNEXT latency")
        self.out()
        self.latency_table()
        self.out("### Zabbix calls per walk (cold)")
        self.out()
        self.calls_table()
        self.out("### Earlier benchmarks, rerun")
        self.out()
        self.earlier()
        self.out("### Targets")
        self.out()
        self.out("| Target | Measured | Goal | |")
        self.out("|---|---|---|---|")
        for what, value, goal, met in self.targets:
            self.out("| %s | %s | %s | %s |" % (what, value, goal, "met" if met else "**missed**"))
        self.out()
        self.out(END)
        return "\n".join(self.lines) + "\n"


def splice(path, section):
    text = open(path).read() if os.path.exists(path) else "# Benchmark results\n"
    if BEGIN in text and END in text:
        head, rest = text.split(BEGIN, 1)
        tail = rest.split(END, 1)[1].lstrip("\n")
        text = head + section + "\n" + tail
    else:
        lines = text.split("\n", 1)
        text = lines[0] + "\n\n" + section + "\n" + (lines[1].lstrip("\n") if len(lines) > 1 else "")
    with open(path, "w") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--walk", required=True)
    ap.add_argument("--gbench", default="")
    ap.add_argument("--results", required=True)
    ap.add_argument("--note", default="", help="a paragraph about the run, kept in the section")
    a = ap.parse_args()
    with open(a.walk) as f:
        walk = json.load(f)
    if a.note:
        walk["note"] = a.note
    r = Report(walk, a.gbench)
    section = r.build()
    splice(a.results, section)
    print("== summary (details in %s)" % a.results)
    for what, value, goal, met in r.targets:
        print("  %-7s %s: %s (goal %s)" % ("met" if met else "MISSED", what, value, goal))


if __name__ == "__main__":
    main()
