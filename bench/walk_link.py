#!/usr/bin/env python3
"""Walks across a delayed link: relvane and snmpd on one side, Zabbix on the other.

The daemon, snmpd and the walking client run in a network namespace of their
own ("rvlink"); Zabbix stays in this machine's root namespace behind nginx,
which listens only on the link's address. The link is a pair of tap devices
joined by vde_switch and vde's wirefilter, which delays both directions by
half the round trip asked for (this kernel has no netem); nftables drops a
share of the packets for --loss. Nothing leaves the machine.

Zabbix: the bench's fake (build/bench/bench_zabbix, 10,000 generated
triggers, answers at once) and, with --zabbix-env, a running real Zabbix
(tests/e2e/zabbix70_up) seeded with 10,000 tagged triggers beforehand
(tests/e2e/size_check.py's seed, as bench/real_zabbix_size.py does). nginx keeps
the connections from relvane alive (keepalive_timeout 75 s, as a packaged
nginx); PHP's own server behind it closes every connection, on loopback.

For each round trip and each setting ("default": nothing over the defaults;
"large": the documented large-table settings, CacheLifeTime 60,
PrefetchBatch 250, Timeout 60) a fresh daemon, its first build, then a cold
and at once a warm `snmpbulkwalk -v2c -Cr10 -t 10 -r 1` of the default
subtree. Recorded per walk: objects, seconds, trigger.get calls (nginx's
log of the request bodies), the TCP connections they came on, and the load
average. Prints a Markdown table; --out writes JSON too.

Root only. Not part of the test command; about 15 minutes for the fake at
20, 100 and 300 ms. Everything it starts it stops, the namespace included.

    python3 bench/walk_link.py --rtt 20,100,300
    tests/e2e/zabbix70_up -e /tmp/z.env
    python3 bench/walk_link.py --zabbix-env /tmp/z.env --rtt 0,20,100,300,20/5 --real-rtt 20,100
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
NS = "rvlink"
TAP_HOST = "rvlnk0"   # root namespace: Zabbix's side
TAP_NS = "rvlnk1"     # in NS: relvane's side
HOST_IP = "10.213.7.1"
NS_IP = "10.213.7.2"
BASE_OID = "1.3.6.1.4.1.3043.7.55"
SETTINGS = {
    "default": {},
    "large": {"CacheLifeTime": 60, "ZabbixAPI": {"PrefetchBatch": 250, "Timeout": 60}},
}


def sh(*argv, check=True, **kw):
    return subprocess.run(list(argv), check=check, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def wait_for(what, pred, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            v = pred()
            if v:
                return v
        except OSError:
            pass
        time.sleep(0.2)
    raise TimeoutError("timed out waiting for " + what)


class Procs:
    """Processes started here, stopped in reverse order."""

    def __init__(self):
        self.procs = []

    def start(self, name, argv, log, env=None):
        f = open(log, "ab")
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT, env=env,
                             start_new_session=True)
        self.procs.append((name, p))
        return p

    def stop(self, name=None):
        keep = []
        for n, p in reversed(self.procs):
            if name is None or n == name:
                if p.poll() is None:
                    os.killpg(p.pid, signal.SIGTERM)
                    try:
                        p.wait(10)
                    except subprocess.TimeoutExpired:
                        os.killpg(p.pid, signal.SIGKILL)
                        p.wait()
            else:
                keep.append((n, p))
        self.procs = list(reversed(keep))


class Link:
    """The namespace, the two taps, vde_switch and the wirefilter between them."""

    def __init__(self, work, procs):
        self.work, self.procs = work, procs
        self.sock = os.path.join(work, "vde")

    def up(self):
        self.down(quiet=True)
        sh("ip", "netns", "add", NS)
        sh("ip", "-n", NS, "link", "set", "lo", "up")
        sh("ip", "tuntap", "add", "dev", TAP_HOST, "mode", "tap")
        sh("ip", "addr", "add", HOST_IP + "/30", "dev", TAP_HOST)
        sh("ip", "link", "set", TAP_HOST, "up")
        sh("ip", "-n", NS, "tuntap", "add", "dev", TAP_NS, "mode", "tap")
        sh("ip", "-n", NS, "addr", "add", NS_IP + "/30", "dev", TAP_NS)
        sh("ip", "-n", NS, "link", "set", TAP_NS, "up")
        # Both read a console on standard input and end at its end: keep it open.
        self.procs.start("vde_switch", ["sh", "-c", "sleep infinity | exec vde_switch --hub --tap %s --sock %s"
                                        % (TAP_HOST, self.sock)], os.path.join(self.work, "vde_switch.log"))
        wait_for("vde_switch's socket", lambda: os.path.exists(os.path.join(self.sock, "ctl")), 10)

    def delay(self, rtt_ms, loss=0.0):
        self.procs.stop("wirefilter")
        half = rtt_ms / 2.0
        self.procs.start("wirefilter", ["sh", "-c", "sleep infinity | exec ip netns exec %s wirefilter -v %s:tap://%s -d %g"
                                        % (NS, self.sock, TAP_NS, half)],
                         os.path.join(self.work, "wirefilter.log"))
        sh("nft", "delete", "table", "inet", "rvlink", check=False)
        if loss > 0:
            sh("nft", "add", "table", "inet", "rvlink")
            sh("nft", "add", "chain", "inet", "rvlink", "in", "{ type filter hook input priority 0 ; }")
            sh("nft", "add", "rule", "inet", "rvlink", "in", "iifname", TAP_HOST, "numgen", "random", "mod", "1000",
               "<", str(int(loss * 10)), "drop")
        return wait_for("the link", lambda: self.ping(5), 30)

    def ping(self, n):
        """The median time of n TCP connects to nginx across the link: one round trip each."""
        times = []
        for _ in range(n):
            r = sh("ip", "netns", "exec", NS, "curl", "-s", "-o", "/dev/null", "--max-time", "5", "-w",
                   "%{time_connect}", "http://%s:%d/" % (HOST_IP, self.port), check=False)
            try:
                if float(r.stdout) > 0:
                    times.append(1000 * float(r.stdout))
            except ValueError:
                pass
        return round(sorted(times)[len(times) // 2], 1) if times else None

    def down(self, quiet=False):
        self.procs.stop("wirefilter")
        self.procs.stop("vde_switch")
        sh("nft", "delete", "table", "inet", "rvlink", check=False)
        sh("ip", "link", "del", TAP_HOST, check=False)
        sh("ip", "netns", "del", NS, check=False)


NGINX_CONF = """
daemon off;
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {work}/nginx-body;
  proxy_temp_path {work}/nginx-proxy;
  fastcgi_temp_path {work}/nginx-fcgi;
  uwsgi_temp_path {work}/nginx-uwsgi;
  scgi_temp_path {work}/nginx-scgi;
  log_format calls '$connection $connection_requests $request_time "$request_body"';
  keepalive_timeout 75s;
  keepalive_requests 100000;
  client_max_body_size 16m;
  client_body_buffer_size 16m;
{servers}
}}
"""
NGINX_SERVER = """
  upstream up_{name} {{ server {upstream}; keepalive 8; }}
  server {{
    listen {ip}:{port};
    access_log {work}/calls-{name}.log calls;
    location / {{
      proxy_pass http://up_{name};
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_read_timeout 300s;
      proxy_buffering off;
    }}
  }}
"""


def calls_since(log, offset):
    """trigger.get calls logged after offset, and the connections they came on."""
    calls, conns = 0, set()
    try:
        with open(log, "rb") as f:
            f.seek(offset)
            for line in f:
                line = line.decode(errors="replace")
                if '\\x22method\\x22:\\x22trigger.get\\x22' in line or '"method":"trigger.get"' in line:
                    calls += 1
                    conns.add(line.split(" ", 1)[0])
    except FileNotFoundError:
        pass
    return calls, len(conns)


def size(path):
    try:
        return os.path.getsize(path)
    except FileNotFoundError:
        return 0


def walk(snmp_port, timeout):
    argv = ["ip", "netns", "exec", NS, "snmpbulkwalk", "-v2c", "-c", "public", "-On", "-m", "", "-Cr10",
            "-t", "10", "-r", "1", "127.0.0.1:%d" % snmp_port, BASE_OID]
    t0 = time.monotonic()
    objects = 0
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        err += " (killed after %d s)" % timeout
    objects = sum(1 for line in out.splitlines() if " = " in line and "No more variables" not in line)
    return objects, time.monotonic() - t0, p.returncode, err.strip().splitlines()[-1:] or [""]


def status_elements(http_port):
    url = "http://127.0.0.1:%d/debug/vars" % http_port
    r = sh("ip", "netns", "exec", NS, "curl", "-s", "--max-time", "5", url, check=False)
    try:
        return (json.loads(r.stdout).get("MappingTable") or {}).get("Elements", 0)
    except ValueError:
        return 0


def run_one(args, procs, work, zabbix, rtt, setting, loss):
    name, endpoint, user, secret, log = zabbix
    tag = "%s-%dms-%s" % (name, rtt, setting)
    snmp_dir = os.path.join(work, "snmp-" + tag)
    os.makedirs(snmp_dir, exist_ok=True)
    sock = os.path.join(snmp_dir, "agentx")
    snmp_port, http_port = 16161, 13000
    with open(os.path.join(snmp_dir, "snmpd.conf"), "w") as f:
        f.write("master agentx\nagentXSocket unix:%s\nagentXPerms 0660 0770\n"
                "rocommunity public 127.0.0.1\n" % sock)
    env = dict(os.environ, SNMP_PERSISTENT_DIR=snmp_dir, MIBDIRS=snmp_dir, MIBS="")
    procs.start("snmpd", ["ip", "netns", "exec", NS, "snmpd", "-f", "-Lf", os.path.join(snmp_dir, "snmpd.log"),
                          "-C", "-c", os.path.join(snmp_dir, "snmpd.conf"), "-I", "-smux",
                          "udp:127.0.0.1:%d" % snmp_port], os.path.join(snmp_dir, "snmpd.out"), env=env)
    wait_for("snmpd's AgentX socket", lambda: os.path.exists(sock), 20)
    conf = {"AgentX": {"Address": sock}, "HTTP": {"Listen": "127.0.0.1:%d" % http_port},
            "ZabbixAPI": {"Endpoint": endpoint, "User": user, "Secret": secret}}
    for k, v in SETTINGS[setting].items():
        if isinstance(v, dict):
            conf.setdefault(k, {}).update(v)
        else:
            conf[k] = v
    conf_path = os.path.join(snmp_dir, "relvane.json")
    with open(conf_path, "w") as f:
        json.dump(conf, f)
    rec = {"zabbix": name, "rtt_ms": rtt, "loss": loss, "settings": setting, "walks": []}
    try:
        mark = size(log)
        t0 = time.monotonic()
        procs.start("relvane", ["ip", "netns", "exec", NS, args.relvane, "-c", conf_path],
                    os.path.join(snmp_dir, "relvane.log"))
        rec["elements"] = wait_for("the first build", lambda: status_elements(http_port), args.build_wait)
        rec["build_s"] = round(time.monotonic() - t0, 1)
        rec["build_calls"], _ = calls_since(log, mark)
        for kind in ("cold", "warm"):
            mark = size(log)
            before = loadavg()
            objects, spent, rc, err = walk(snmp_port, args.walk_timeout)
            time.sleep(0.3)  # nginx writes its log line after the answer
            calls, conns = calls_since(log, mark)
            w = {"walk": kind, "objects": objects, "seconds": round(spent, 1), "calls": calls, "connections": conns,
                 "rc": rc, "error": err[0] if rc else "", "load_before": before, "load_after": loadavg()}
            rec["walks"].append(w)
            print("  %s %s: %d objects in %.1f s, %d trigger.get on %d connections, load %s -> %s%s" % (
                tag, kind, objects, spent, calls, conns, before, w["load_after"],
                "" if rc == 0 else " FAILED: " + w["error"]), flush=True)
    except Exception as e:  # record it, go on with the next
        rec["error"] = "%s: %s" % (type(e).__name__, e)
        print("  %s FAILED: %s" % (tag, rec["error"]), flush=True)
    finally:
        procs.stop("relvane")
        procs.stop("snmpd")
    return rec


def table(results):
    rows = ["| Zabbix, RTT (measured) | settings | objects | cold walk | warm walk | calls cold / warm | "
            "connections cold / warm | load |", "|---|---|---:|---:|---:|---:|---:|---|"]
    for r in results:
        w = {x["walk"]: x for x in r.get("walks", [])}
        if "cold" not in w or "warm" not in w:
            rows.append("| %s, %d ms | %s | | failed: %s | | | | |" % (r["zabbix"], r["rtt_ms"], r["settings"],
                                                                     r.get("error", "?")))
            continue
        c, m = w["cold"], w["warm"]
        ok = lambda x: "%.1f s" % x["seconds"] + ("" if x["rc"] == 0 and x["objects"] == c["objects"] else
                                                 " (%d objects, rc %d)" % (x["objects"], x["rc"]))  # noqa: E731
        rows.append("| %s, %d ms (%s)%s | %s | %d | %s | %s | %d / %d | %d / %d | %s |" % (
            r["zabbix"], r["rtt_ms"], "%.1f ms" % r["ping_ms"] if r.get("ping_ms") else "?",
            ", %.0f %% loss" % r["loss"] if r["loss"] else "", r["settings"], c["objects"], ok(c), ok(m), c["calls"], m["calls"],
            c["connections"], m["connections"], c["load_before"]))
    return "\n".join(rows)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rtt", default="20,100,300",
                    help="round trips in ms, comma-separated; RTT/LOSS adds a per cent of loss (fake only)")
    ap.add_argument("--real-rtt", help="the round trips of --rtt to walk the real Zabbix at (default: all)")
    ap.add_argument("--loss", type=float, default=0.0, help="per cent of packets towards Zabbix dropped")
    ap.add_argument("--only", help="fake or real: one Zabbix only")
    ap.add_argument("--settings", default="default,large")
    ap.add_argument("--zabbix-env", help="a running real Zabbix (tests/e2e/zabbix70_up -e FILE)")
    ap.add_argument("--relvane", default=os.path.join(REPO, "build", "src", "relvane"))
    ap.add_argument("--bench-zabbix", default=os.path.join(REPO, "build", "bench", "bench_zabbix"))
    ap.add_argument("--triggers", type=int, default=10000)
    ap.add_argument("--build-wait", type=int, default=600)
    ap.add_argument("--walk-timeout", type=int, default=1200)
    ap.add_argument("--out")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("walk_link: needs root (network namespaces, taps)")
    for tool in ("vde_switch", "wirefilter", "nginx", "nft", "snmpd", "snmpbulkwalk", "curl"):
        if not shutil.which(tool):
            sys.exit("walk_link: %s is missing (scripts/setup-e2e-deps)" % tool)

    work = tempfile.mkdtemp(prefix="walk-link-")
    procs = Procs()
    link = Link(work, procs)
    results = []
    try:
        zabbixes, servers = [], []
        if args.only in (None, "fake"):
            data = os.path.join(work, "data")
            sh(sys.executable, os.path.join(HERE, "walk", "gen_data.py"), "--rows", str(args.triggers),
               "--native-base", "1.3.6.1.4.1.99999", "--out", data)
            fake_out = os.path.join(work, "bench_zabbix.out")
            fake = subprocess.Popen([args.bench_zabbix, os.path.join(data, "triggers.tsv")], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True, start_new_session=True)
            procs.procs.append(("bench_zabbix", fake))
            url = fake.stdout.readline().strip()
            up = re.match(r"http://([^/]+)/", url).group(1)
            servers.append(("fake", up, 18080))
            zabbixes.append(("fake", "http://%s:18080/api_jsonrpc.php" % HOST_IP, "Admin", "zabbix",
                             os.path.join(work, "calls-fake.log")))
            del fake_out
        if args.zabbix_env and args.only in (None, "real"):
            env = dict(line.strip().split("=", 1) for line in open(args.zabbix_env) if "=" in line)
            servers.append(("real", "127.0.0.1:%s" % env["ZBX_WEB_PORT"], 18081))
            zabbixes.append(("real Zabbix %s" % env.get("ZBX_VERSION", "7.0"),
                             "http://%s:18081/api_jsonrpc.php" % HOST_IP, env["ZBX_USER"], env["ZBX_PASSWORD"],
                             os.path.join(work, "calls-real.log")))
        if not zabbixes:
            sys.exit("walk_link: no Zabbix to walk")
        link.port = servers[0][2]
        link.up()
        for d in ("nginx-body", "nginx-proxy", "nginx-fcgi", "nginx-uwsgi", "nginx-scgi"):
            os.makedirs(os.path.join(work, d), exist_ok=True)
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(work=work, servers="".join(
                NGINX_SERVER.format(name=n, upstream=u, ip=HOST_IP, port=p, work=work) for n, u, p in servers)))
        procs.start("nginx", ["nginx", "-c", os.path.join(work, "nginx.conf"), "-p", work],
                    os.path.join(work, "nginx.out"))
        print("machine: %d cores, load %s; work in %s" % (os.cpu_count(), loadavg(), work), flush=True)
        real_rtts = None if args.real_rtt is None else {int(x) for x in args.real_rtt.split(",")}
        for item in args.rtt.split(","):
            rtt, _, loss = item.partition("/")
            rtt, loss = int(rtt), float(loss or args.loss)
            ping = link.delay(rtt, loss)
            print("RTT %d ms, %g %% loss: a TCP connect across the link takes %s ms" % (rtt, loss, ping), flush=True)
            for z in zabbixes:
                if z[0] != "fake" and (loss or (real_rtts is not None and rtt not in real_rtts)):
                    continue
                for s in args.settings.split(","):
                    rec = run_one(args, procs, work, z, rtt, s, loss)
                    rec["ping_ms"] = ping
                    results.append(rec)
    finally:
        procs.stop()
        link.down()
    print()
    print("%d cores; load average (1 min) before each cold walk in the last column" % os.cpu_count())
    print(table(results))
    if args.out:
        with open(args.out, "w") as f:
            json.dump({"cores": os.cpu_count(), "results": results}, f, indent=1)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
