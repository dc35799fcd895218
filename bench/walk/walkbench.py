#!/usr/bin/env python3
"""The side-by-side walk bench: one private snmpd, the same 12 x N objects
served under separate subtrees by snmpd itself (override lines), a C AgentX
subagent, a Perl NetSNMP::agent subagent, a pass_persist script and relvane
(fed by the bench's fake Zabbix), walked in turn by the same clients.

Run by scripts/bench, which builds what it needs; prints a summary and
writes a JSON record of every figure for the report (walkreport.py).
"""
import argparse
import json
import os
import platform
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = "1.3.6.1.4.1.99999"
EMPTY = ROOT + ".99"  # nothing registered: a walk of it costs one request

# name, base OID, kind
SOURCES = [
    ("snmpd-native", ROOT + ".1", "native"),
    ("C subagent", ROOT + ".2", "c"),
    ("Perl subagent", ROOT + ".3", "perl"),
    ("pass_persist", ROOT + ".4", "pass"),
    ("relvane (warm)", ROOT + ".5", "relvane"),
    ("relvane (cold)", ROOT + ".6", "relvane-cold"),
]
PREFETCH_BASE = ROOT + ".7"
CLIENTS = [
    ("snmpwalk", ["snmpwalk"]),
    ("snmpbulkwalk -Cr10", ["snmpbulkwalk", "-Cr10"]),
    ("snmpbulkwalk -Cr50", ["snmpbulkwalk", "-Cr50"]),
]


def log(msg):
    print(msg, flush=True)


def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cpu_ns(pid):
    """CPU time of every thread of the process, from schedstat."""
    if pid is None:
        return 0
    total = 0
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                    total += int(f.read().split()[0])
            except OSError:
                pass
    except OSError:
        pass
    return total


class Bench:
    def __init__(self, a):
        self.a = a
        self.build = os.path.abspath(a.build)
        self.work = tempfile.mkdtemp(prefix="relvane-walkbench-")
        self.procs = []
        self.env = dict(os.environ)
        self.conf_dir = os.path.join(self.work, "conf")
        os.makedirs(self.conf_dir)
        os.makedirs(os.path.join(self.work, "persist"))
        self.env["SNMPCONFPATH"] = self.conf_dir
        self.env["SNMP_PERSISTENT_DIR"] = os.path.join(self.work, "persist")
        self.env["MIBS"] = ""
        self.env["MIBDIRS"] = ""
        with open(os.path.join(self.conf_dir, "snmp.conf"), "w") as f:
            f.write("mibs :\n")
        self.sock = os.path.join(self.work, "agentx.sock")
        self.port = free_port(socket.SOCK_DGRAM)
        self.peer = "127.0.0.1:%d" % self.port
        self.result = {"config": vars(a), "sources": [s[0] for s in SOURCES],
                       "clients": [c[0] for c in CLIENTS]}
        self.pids = {}
        self.objects = 12 * a.rows

    # ---- processes ----
    def spawn(self, name, argv, stdin=None, stdout=None):
        err = open(os.path.join(self.work, name + ".err"), "w")
        p = subprocess.Popen(argv, env=self.env, stdin=stdin, stdout=stdout or err, stderr=err,
                             cwd=self.work, text=True)
        self.procs.append(p)
        return p

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        for p in reversed(self.procs):
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if self.a.keep_work:
            log("work directory kept: " + self.work)
        else:
            shutil.rmtree(self.work, ignore_errors=True)

    def snmp(self, tool, *args, out=None):
        argv = [tool, "-v2c", "-c", "public", "-On", "-t", "10", "-r", "0", self.peer] + list(args)
        return subprocess.run(argv, env=self.env, stdout=out or subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)

    def wait_for(self, what, cond, timeout=60):
        end = time.time() + timeout
        while time.time() < end:
            if cond():
                return
            time.sleep(0.1)
        raise SystemExit("walkbench: timed out waiting for " + what + " (logs in " + self.work + ")")

    def answers(self, base):
        r = self.snmp("snmpget", base + ".1.1")
        return r.returncode == 0 and "INTEGER: 1" in r.stdout

    # ---- set-up ----
    def compile(self):
        cflags = subprocess.check_output(["net-snmp-config", "--base-cflags"], text=True).split()
        libs = subprocess.check_output(["net-snmp-config", "--agent-libs"], text=True).split()
        for prog in ("c_subagent", "latency_client"):
            out = os.path.join(self.work, prog)
            subprocess.check_call(["cc", "-O2", "-Wall", "-Wextra", "-o", out,
                                   os.path.join(HERE, prog + ".c"), os.path.join(HERE, "objects.c")]
                                  + cflags + libs)

    def generate(self):
        subprocess.check_call([sys.executable, os.path.join(HERE, "gen_data.py"), "--rows", str(self.a.rows),
                               "--native-base", SOURCES[0][1], "--out", self.work])
        self.objects_tsv = os.path.join(self.work, "objects.tsv")

    def start_snmpd(self):
        conf = os.path.join(self.work, "snmpd.conf")
        with open(conf, "w") as f:
            f.write("master agentx\n")
            f.write("agentXSocket unix:%s\n" % self.sock)
            f.write("agentXPerms 0660 0770\n")
            f.write("agentXTimeout 1\n")
            f.write("agentXRetries 5\n")
            f.write("rocommunity public 127.0.0.1\n")
            f.write("pass_persist .%s /usr/bin/perl %s %s %s\n" % (
                SOURCES[3][1], os.path.join(HERE, "pass_persist.pl"), SOURCES[3][1], self.objects_tsv))
            with open(os.path.join(self.work, "native.conf")) as nat:
                f.write(nat.read())
        self.snmpd = self.spawn("snmpd", ["snmpd", "-f", "-Lf", os.path.join(self.work, "snmpd.log"), "-C",
                                          "-c", conf, "-I", "-smux", "udp:" + self.peer])
        self.pids["snmpd"] = self.snmpd.pid
        self.wait_for("snmpd's AgentX socket", lambda: os.path.exists(self.sock))
        self.wait_for("snmpd-native objects", lambda: self.answers(SOURCES[0][1]))

    def start_zabbix(self, name):
        p = self.spawn(name, [os.path.join(self.build, "bench", "bench_zabbix"),
                              os.path.join(self.work, "triggers.tsv")],
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        url = p.stdout.readline().strip()
        if not url.startswith("http"):
            raise SystemExit("walkbench: bench_zabbix did not start (see %s/%s.err)" % (self.work, name))
        return p, url

    def zabbix(self, p, cmd):
        p.stdin.write(cmd + "\n")
        p.stdin.flush()
        return p.stdout.readline().strip()

    def start_relvane(self, name, base, hg_base, lifetime, prefetch=None):
        zbx, url = self.start_zabbix(name + "-zabbix")
        conf = {
            "AgentX": {"Net": "unix", "Address": self.sock, "Timeout": 15},
            "HTTP": {"Net": "tcp4", "Listen": "127.0.0.1:%d" % free_port(socket.SOCK_STREAM)},
            "ZabbixAPI": {"Endpoint": url, "User": "Admin", "Secret": "zabbix", "Timeout": 30},
            "CacheLifeTime": lifetime,
            "MappingTable": {"RebuildInterval": 86400, "ProblemTriggerInterval": 86400,
                             "AllowManualRebuild": False},
            "SNMP": {"BaseOID": base, "OIDGroups": [], "Hostgroups": {"BaseOID": hg_base, "Groups": []},
                     # Each instance its own status subtree: one snmpd serves them all.
                     "StatusBaseOID": hg_base + ".4"},
            "StateDirectory": os.path.join(self.work, name + "-state"),
        }
        # Without a batch given, one trigger per call (the default is 100):
        # the cold instance measures the per-trigger path.
        conf["ZabbixAPI"]["PrefetchBatch"] = prefetch if prefetch is not None else 0
        os.makedirs(conf["StateDirectory"], exist_ok=True)
        path = os.path.join(self.work, name + ".json")
        with open(path, "w") as f:
            json.dump(conf, f, indent=2)
        p = self.spawn(name, [os.path.join(self.build, "src", "relvane"), "-c", path])
        errlog = os.path.join(self.work, name + ".err")

        def ready():
            if p.poll() is not None:
                raise SystemExit("walkbench: relvane exited (see %s)" % errlog)
            with open(errlog) as f:
                return f.read().rstrip().endswith(" Ready")

        self.wait_for(name + " start-up", ready)
        self.wait_for(name + " objects", lambda: self.answers(base))
        return p, zbx

    def find_pass_persist(self):
        def child():
            try:
                out = subprocess.check_output(["pgrep", "-P", str(self.snmpd.pid), "-f", "pass_persist.pl"],
                                              text=True).split()
                return int(out[0]) if out else None
            except subprocess.CalledProcessError:
                return None

        self.wait_for("the pass_persist process", lambda: child() is not None)
        return child()

    def start_all(self):
        self.start_snmpd()
        subagent_conf = os.path.join(self.conf_dir, "perl_subagent.conf")
        with open(subagent_conf, "w") as f:
            f.write("agentXSocket unix:%s\n" % self.sock)
        c = self.spawn("c_subagent", [os.path.join(self.work, "c_subagent"), "unix:" + self.sock,
                                      SOURCES[1][1], self.objects_tsv])
        perl = self.spawn("perl_subagent", ["perl", os.path.join(HERE, "perl_subagent.pl"), "unix:" + self.sock, SOURCES[2][1],
                                            self.objects_tsv])
        self.pids["C subagent"] = c.pid
        self.pids["Perl subagent"] = perl.pid
        warm, self.zbx_warm = self.start_relvane("relvane-warm", SOURCES[4][1], ROOT + ".15", 3600)
        cold, self.zbx_cold = self.start_relvane("relvane-cold", SOURCES[5][1], ROOT + ".16", 1)
        pre, self.zbx_pre = self.start_relvane("relvane-prefetch", PREFETCH_BASE, ROOT + ".17", 1,
                                               prefetch=self.a.prefetch)
        self.pids["relvane (warm)"] = warm.pid
        self.pids["relvane (cold)"] = cold.pid
        self.pids["relvane (prefetch)"] = pre.pid
        for name, base, _ in SOURCES[1:]:
            self.wait_for(name + " objects", lambda b=base: self.answers(b))
        self.pids["pass_persist"] = self.find_pass_persist()
        self.pids["snmpd-native"] = None
        self.last_cold = {}

    # ---- measuring ----
    def walk_file(self, base):
        return os.path.join(self.work, "walk-" + base.replace(".", "_") + ".txt")

    def timed_walk(self, client, base, source_pid=None):
        """Wall time of one whole client process, with the CPU time snmpd and
        the source spent meanwhile."""
        path = self.walk_file(base)
        argv = client + ["-v2c", "-c", "public", "-On", "-t", "10", "-r", "0", self.peer, base]
        with open(path, "w") as out:
            s0, c0 = cpu_ns(self.snmpd.pid), cpu_ns(source_pid)
            t0 = time.perf_counter()
            rc = subprocess.call(argv, env=self.env, stdout=out, stderr=subprocess.DEVNULL)
            wall = time.perf_counter() - t0
            s1, c1 = cpu_ns(self.snmpd.pid), cpu_ns(source_pid)
        if rc != 0:
            raise SystemExit("walkbench: %s of %s failed (%d)" % (" ".join(client), base, rc))
        return wall, (s1 - s0) / 1e9, (c1 - c0) / 1e9, path

    def rebased(self, path, base):
        lines = []
        with open(path) as f:
            for line in f:
                if line.startswith("." + base + "."):
                    line = "." + line[len(base) + 2:]
                lines.append(line)
        return lines

    def check_identical(self, paths):
        """Every source's walk, OIDs re-based, must be the same bytes."""
        ref_name, ref_base, _ = SOURCES[0]
        ref = self.rebased(paths[ref_name], ref_base)
        if len(ref) != self.objects:
            raise SystemExit("walkbench: snmpd-native walk has %d lines, want %d" % (len(ref), self.objects))
        for name, base in [(s[0], s[1]) for s in SOURCES[1:]] + [("relvane (prefetch)", PREFETCH_BASE)]:
            if name not in paths:
                continue
            got = self.rebased(paths[name], base)
            if got != ref:
                diff = next((i for i, (x, y) in enumerate(zip(ref, got)) if x != y), min(len(ref), len(got)))
                raise SystemExit("walkbench: the walk of %s differs from snmpd-native at line %d:\n"
                                 "  native: %s  %s: %s" % (name, diff + 1, ref[diff] if diff < len(ref) else "(end)\n",
                                                           name, got[diff] if diff < len(got) else "(end)\n"))

    def wait_cold(self, base):
        """The cold instances keep records for 1 s: let them go stale."""
        # The fake keeps every request: drop the records of earlier walks.
        self.zabbix(self.zbx_pre if base == PREFETCH_BASE else self.zbx_cold, "reset")
        last = self.last_cold.get(base)
        if last is not None:
            left = 1.2 - (time.perf_counter() - last)
            if left > 0:
                time.sleep(left)

    def verify(self):
        log("== checking that every source returns the same walk")
        for client_name, client in CLIENTS:
            paths = {}
            for name, base, kind in SOURCES + [("relvane (prefetch)", PREFETCH_BASE, "relvane-cold")]:
                if kind == "relvane-cold":
                    self.wait_cold(base)
                _, _, _, path = self.timed_walk(client, base)
                if kind == "relvane-cold":
                    self.last_cold[base] = time.perf_counter()
                keep = path + "." + str(len(paths))
                shutil.copy(path, keep)
                paths[name] = keep
            self.check_identical(paths)
        log("   identical (%d objects each, %d clients)" % (self.objects, len(CLIENTS)))
        self.result["identical"] = True

    def baselines(self):
        """Client start-up and one request: a walk of an empty subtree."""
        base = {}
        for client_name, client in CLIENTS:
            walls = [self.timed_walk(client, EMPTY)[0] for _ in range(self.a.reps)]
            base[client_name] = statistics.median(walls)
        self.result["baseline_s"] = base
        log("== client start-up (walk of an empty subtree, median): " +
            ", ".join("%s %.2f ms" % (k, v * 1e3) for k, v in base.items()))

    def walks(self):
        log("== walks: %d repetitions x %d clients x %d sources, interleaved" %
            (self.a.reps, len(CLIENTS), len(SOURCES)))
        self.zabbix(self.zbx_warm, "reset")
        cells = {c[0]: {s[0]: {"wall": [], "snmpd_cpu": 0.0, "source_cpu": 0.0} for s in SOURCES} for c in CLIENTS}
        for rep in range(self.a.reps):
            t0 = time.time()
            for client_name, client in CLIENTS:
                for name, base, kind in SOURCES:
                    if kind == "relvane-cold":
                        self.wait_cold(base)
                    wall, scpu, ccpu, _ = self.timed_walk(client, base, self.pids.get(name))
                    if kind == "relvane-cold":
                        self.last_cold[base] = time.perf_counter()
                    cell = cells[client_name][name]
                    cell["wall"].append(wall)
                    cell["snmpd_cpu"] += scpu
                    cell["source_cpu"] += ccpu
            log("   repetition %d/%d: %.1f s" % (rep + 1, self.a.reps, time.time() - t0))
        self.result["walks"] = cells
        # Warm means warm: the cached records served every walk.
        self.result["warm_trigger_gets"] = int(self.zabbix(self.zbx_warm, "count"))

    def latency(self):
        log("== GET and GETNEXT latency: %d sequential requests, one process" % self.a.requests)
        out = {}
        runs = 3
        for mode in ("get", "getnext"):
            out[mode] = {s[0]: {"median_us": [], "min_us": [], "max_us": [], "p90_us": [], "errors": 0,
                                "snmpd_cpu": 0.0, "source_cpu": 0.0} for s in SOURCES}
        for _ in range(runs):
            for mode in ("get", "getnext"):
                for name, base, kind in SOURCES:
                    if kind == "relvane-cold":
                        self.wait_cold(base)
                    pid = self.pids.get(name)
                    s0, c0 = cpu_ns(self.snmpd.pid), cpu_ns(pid)
                    r = subprocess.run([os.path.join(self.work, "latency_client"), self.peer, base, mode,
                                        str(self.a.requests), str(self.a.rows)],
                                       env=self.env, stdout=subprocess.PIPE, text=True, check=True)
                    s1, c1 = cpu_ns(self.snmpd.pid), cpu_ns(pid)
                    if kind == "relvane-cold":
                        self.last_cold[base] = time.perf_counter()
                    fields = dict(kv.split("=") for kv in r.stdout.split())
                    cell = out[mode][name]
                    for k in ("median", "min", "max", "p90"):
                        cell[k + "_us"].append(float(fields[k]))
                    cell["errors"] += int(fields["errors"])
                    cell["snmpd_cpu"] += (s1 - s0) / 1e9
                    cell["source_cpu"] += (c1 - c0) / 1e9
        for mode in out:
            for name, cell in out[mode].items():
                cell["runs"] = runs
        self.result["latency"] = out

    def zabbix_calls(self):
        log("== trigger.get calls per cold walk (snmpwalk, CacheLifeTime 1 s, records stale)")
        rows = []
        plan = [("relvane (cold)", SOURCES[5][1], self.zbx_cold, None),
                ("relvane (prefetch)", PREFETCH_BASE, self.zbx_pre, self.a.prefetch)]
        for delay in (0, self.a.delay_ms):
            for name, base, zbx, prefetch in plan:
                # A cold walk against a slow fake without prefetch takes minutes.
                reps = 1 if delay > 0 else 2
                for _ in range(reps):
                    self.zabbix(zbx, "delay %d" % delay)
                    time.sleep(1.3)
                    self.zabbix(zbx, "reset")
                    wall, scpu, ccpu, path = self.timed_walk(["snmpwalk"], base, self.pids.get(name))
                    calls = int(self.zabbix(zbx, "count"))
                    n = len(self.rebased(path, base))
                    rows.append({"source": name, "prefetch": prefetch, "delay_ms": delay, "calls": calls,
                                 "wall_s": wall, "objects": n, "relvane_cpu": ccpu})
                    log("   %-20s PrefetchBatch %-4s fake %2d ms: %6d trigger.get, %.2f s, %d objects" %
                        (name, prefetch if prefetch is not None else "-", delay, calls, wall, n))
                self.zabbix(zbx, "delay 0")
        self.result["zabbix_calls"] = rows

    def describe_machine(self):
        m = {}
        try:
            with open("/proc/cpuinfo") as f:
                for line in f:
                    if line.startswith("model name"):
                        m["cpu"] = line.split(":", 1)[1].strip()
                        break
        except OSError:
            pass
        m["cpus"] = os.cpu_count()
        m["pinned_cpu"] = self.a.cpu
        m["kernel"] = platform.release()
        m["loadavg_start"] = open("/proc/loadavg").read().split()[:3]
        m["snmpd"] = subprocess.run(["snmpd", "-v"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    text=True).stdout.split("\n")[1].split(":", 1)[-1].strip() if shutil.which("snmpd") else ""
        m["cc"] = subprocess.run(["cc", "--version"], stdout=subprocess.PIPE, text=True).stdout.split("\n")[0]
        m["perl"] = subprocess.run(["perl", "-e", "print $^V"], stdout=subprocess.PIPE, text=True).stdout
        m["date"] = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
        self.result["machine"] = m

    def run(self):
        self.describe_machine()
        t0 = time.time()
        self.generate()
        self.compile()
        self.start_all()
        log("== warm-up walk of relvane (fills its query cache)")
        self.timed_walk(["snmpbulkwalk", "-Cr50"], SOURCES[4][1])
        self.verify()
        self.baselines()
        self.walks()
        self.latency()
        self.zabbix_calls()
        self.result["machine"]["loadavg_end"] = open("/proc/loadavg").read().split()[:3]
        self.result["elapsed_s"] = time.time() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", required=True, help="the build directory (Release)")
    ap.add_argument("--out", required=True, help="where the JSON record goes")
    ap.add_argument("--rows", type=int, default=1000)
    ap.add_argument("--reps", type=int, default=10)
    ap.add_argument("--requests", type=int, default=1000)
    ap.add_argument("--cpu", type=int, default=os.cpu_count() - 1)
    ap.add_argument("--prefetch", type=int, default=100)
    ap.add_argument("--delay-ms", type=int, default=15)
    ap.add_argument("--keep-work", action="store_true")
    a = ap.parse_args()
    # Every process started from here inherits the pin: snmpd, the
    # subagents, the fakes and the clients share one CPU.
    os.sched_setaffinity(0, {a.cpu})
    b = Bench(a)
    try:
        b.run()
    finally:
        b.stop()
    with open(a.out, "w") as f:
        json.dump(b.result, f, indent=1)


if __name__ == "__main__":
    main()
