"""Real size against the real Zabbix: many extra triggers tagged OIDSuffix,
seeded with array calls, and a cold bulk walk of the default subtree by a
daemon with the default configuration, as a new user would first try it.

Used by run_relvane_e2e (its last step, `check(run)`) and by the size
bench, bench/real_zabbix_size.py (`seed`, `CallCounter`, `bulkwalk`, ...).
Python 3 standard library only; API calls that Zabbix 6.0 and 7.0 both take.

The extra triggers live on hosts of their own host group ("RZ Size"), stay
OK (no value is ever pushed), and carry OIDSuffix values from 1000 up, so
they never meet the suffixes, host groups or problems of the test set."""

import concurrent.futures
import http.server
import json
import os
import socketserver
import subprocess
import threading
import time
import urllib.error
import urllib.request

import peers
from trigger_fields import TRIGGER_FIELDS

GROUP = "RZ Size"
HOST_PREFIX = "rz-size-"
FIRST_SUFFIX = 1000
BASE_OID = "1.3.6.1.4.1.3043.7.55"  # SNMP.BaseOID's default
CHUNK = 1000  # objects per create call
DELETE_HOSTS = 100  # hosts per delete call: each takes its items and triggers along


def clear(api, group=GROUP, host_prefix=HOST_PREFIX):
    """Removes the hosts and the group of an earlier seed (their items and
    triggers go with the hosts)."""
    hosts = api.call("host.get", {"output": ["hostid"], "search": {"host": host_prefix},
                                  "startSearch": True})
    for i in range(0, len(hosts), DELETE_HOSTS):
        api.call("host.delete", [h["hostid"] for h in hosts[i:i + DELETE_HOSTS]])
    groups = api.call("hostgroup.get", {"output": ["groupid"], "filter": {"name": [group]}})
    if groups:
        api.call("hostgroup.delete", [g["groupid"] for g in groups])


def seed(api, triggers=1000, hosts=20, group=GROUP, host_prefix=HOST_PREFIX, first_suffix=FIRST_SUFFIX,
         workers=1, progress=None):
    """Creates `triggers` triggers spread over `hosts` new hosts in a new host
    group, each on a trapper item of its own and tagged OIDSuffix
    first_suffix + i; severities cycle through 0-5. Array calls of at most
    CHUNK objects, `workers` of them at a time (the frontend runs 4 PHP
    workers); `progress(what, done, total)` after each. Returns
    {suffix: triggerid}."""
    clear(api, group, host_prefix)
    groupid = api.call("hostgroup.create", {"name": group})["groupids"][0]
    names = ["%s%03d" % (host_prefix, h + 1) for h in range(hosts)]
    hostids = []
    for i in range(0, hosts, CHUNK):
        hostids += api.call("host.create", [{"host": n, "groups": [{"groupid": groupid}]}
                                            for n in names[i:i + CHUNK]])["hostids"]
    items, trigs = [], []
    for i in range(triggers):
        h = i % hosts
        key = "rz.size[%d]" % i
        items.append({"hostid": hostids[h], "name": "Size item %d" % i, "key_": key, "type": 2, "value_type": 3})
        trigs.append({"description": "Size trigger %d on {HOST.NAME}" % i, "priority": i % 6,
                      "expression": "last(/%s/%s)>=1" % (names[h], key),
                      "tags": [{"tag": "OIDSuffix", "value": str(first_suffix + i)}]})
    create_chunks(api, "item.create", items, workers, progress)
    ids = [tid for r in create_chunks(api, "trigger.create", trigs, workers, progress) for tid in r["triggerids"]]
    return {first_suffix + i: tid for i, tid in enumerate(ids)}


def create_chunks(api, method, objects, workers=1, progress=None):
    """`method` over `objects` in calls of CHUNK; the answers in order."""
    chunks = [objects[i:i + CHUNK] for i in range(0, len(objects), CHUNK)]
    done = [0]

    def one(chunk):
        r = api.call(method, chunk)
        if progress:
            done[0] += len(chunk)  # a figure for the report only; races cost nothing
            progress(method, done[0], len(objects))
        return r
    if workers <= 1 or len(chunks) < 2:
        return [one(c) for c in chunks]
    # The first call alone: on a fresh database it inserts the id counters
    # (table "ids") that two first calls at once would both insert.
    first = one(chunks[0])
    with concurrent.futures.ThreadPoolExecutor(workers) as ex:
        return [first] + list(ex.map(one, chunks[1:]))


def tagged_suffixes(api, hostids=None):
    """{suffix: triggerid} of every trigger the daemon maps: tagged OIDSuffix
    with a decimal value that fits 32 bits (first trigger wins a clash);
    with `hostids`, of those hosts only."""
    out = {}
    params = {"output": ["triggerid"], "selectTags": "extend", "tags": [{"tag": "OIDSuffix"}]}
    if hostids is not None:
        params["hostids"] = hostids
    for rec in api.call("trigger.get", params):
        for t in rec.get("tags") or []:
            v = t["value"]
            if t["tag"] == "OIDSuffix" and v.isdigit() and int(v) <= 0xFFFFFFFF:
                out.setdefault(int(v), rec["triggerid"])
                break
    return out


class CallCounter:
    """A forwarding proxy in front of the Zabbix API that counts the calls by
    method and times the server's part of each (the exchange with the real
    API, measured here). `fetches` counts trigger.get by id (the value
    handlers' calls), the ones a walk makes; `pages` the pages of a
    mapping-table build (by id, with the build's tag or value filter)."""

    def __init__(self, upstream, timeout=120):
        counter = self
        self.upstream = upstream
        self.lock = threading.Lock()
        self.calls = []  # (method, by id, ids asked, seconds upstream, answer bytes, build page)

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):  # noqa: N802 -- the server's name for it
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                headers = {"Content-Type": self.headers.get("Content-Type", "application/json-rpc")}
                if self.headers.get("Authorization"):
                    headers["Authorization"] = self.headers["Authorization"]
                t0 = time.monotonic()
                req = urllib.request.Request(counter.upstream, data=body, method="POST", headers=headers)
                try:
                    with urllib.request.urlopen(req, timeout=timeout) as r:
                        status, answer = r.status, r.read()
                except urllib.error.HTTPError as e:
                    status, answer = e.code, e.read()
                spent = time.monotonic() - t0
                try:
                    msg = json.loads(body)
                    method, params = msg.get("method"), msg.get("params")
                except ValueError:
                    method, params = None, None
                ids = params.get("triggerids") if isinstance(params, dict) else None
                page = ids is not None and bool(params.get("tags") or params.get("filter"))
                with counter.lock:
                    counter.calls.append((method, ids is not None and not page, len(ids or []), spent, len(answer),
                                          page))
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

            def handle_error(self, request, client_address):
                # A client that gave up (its own timeout) before the answer
                # came: the daemon logs that side; no traceback here.
                pass

        self.server = Server(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/api_jsonrpc.php" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def mark(self):
        with self.lock:
            return len(self.calls)

    def since(self, mark):
        with self.lock:
            return list(self.calls[mark:])

    @staticmethod
    def fetches(calls):
        return [c for c in calls if c[0] == "trigger.get" and c[1]]

    @staticmethod
    def pages(calls):
        return [c for c in calls if c[0] == "trigger.get" and c[5]]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def start_default_snmpd(procs, snmp):
    """snmpd with net-snmp's default AgentX settings (agentXTimeout 1,
    agentXRetries 5) on the socket and port of the run's SnmpPeers."""
    conf = os.path.join(snmp.work, "agent-default.conf")
    with open(conf, "w") as f:
        f.write("master agentx\nagentXSocket unix:%s\nagentXPerms 0660 0770\n"
                "dontLogTCPWrappersConnects yes\nrocommunity public 127.0.0.1\n" % snmp.socket)
    if os.path.exists(snmp.socket):
        os.unlink(snmp.socket)
    procs.start("snmpd", ["snmpd", "-f", "-Lf", os.path.join(snmp.work, "snmpd.log"), "-C", "-c", conf,
                          "-I", "-smux", "udp:127.0.0.1:%d" % snmp.snmp_port],
                os.path.join(snmp.work, "snmpd.err"), env=snmp.env)
    peers.wait_for("snmpd's AgentX socket", lambda: os.path.exists(snmp.socket), 20,
                   alive=lambda: procs.alive("snmpd"))


def write_default_config(path, socket_path, http_port, endpoint, user, secret, extra=None):
    """The daemon's configuration: only what must be given (where snmpd, the
    status page and Zabbix are), every other key at its default; `extra`
    merges in (section dicts are merged one level deep)."""
    conf = {"AgentX": {"Address": socket_path}, "HTTP": {"Listen": "127.0.0.1:%d" % http_port},
            "ZabbixAPI": {"Endpoint": endpoint, "User": user, "Secret": secret}}
    for k, v in (extra or {}).items():
        if isinstance(v, dict) and isinstance(conf.get(k), dict):
            conf[k].update(v)
        else:
            conf[k] = v
    with open(path, "w", encoding="utf-8") as f:
        json.dump(conf, f, indent=1)
    return path


def bulkwalk(snmp_port, base=BASE_OID, reps=10, options=(), timeout=900, env=None):
    """snmpbulkwalk -v2c -Cr<reps> with net-snmp's default client timeout and
    retries unless `options` says otherwise. Returns (rows, seconds,
    exit status, stderr); rows as peers.parse_varbind gives them."""
    argv = ["snmpbulkwalk", "-v2c", "-c", "public", "-On", "-m", "", "-Cr%d" % reps] + list(options) + \
        ["127.0.0.1:%d" % snmp_port, base]
    t0 = time.monotonic()
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=env)
    spent = time.monotonic() - t0
    rows = []
    for line in r.stdout.splitlines():
        if " = " not in line:
            continue  # a continuation of a multi-line text; none expected here
        oid, typ, val = peers.parse_varbind(line)
        if typ not in ("NoSuchObject", "NoSuchInstance", "EndOfMibView"):
            rows.append((oid, typ, val))
    return rows, spent, r.returncode, r.stderr.strip()


def status_cache(http_port):
    """The "Cache" record of the status page (hits, misses, length)."""
    with urllib.request.urlopen("http://127.0.0.1:%d/debug/vars" % http_port, timeout=30) as r:
        return json.loads(r.read()).get("Cache", {})


def object_rows(rec, suffix, base=BASE_OID):
    """The ten objects a trigger record answers under the default subtree,
    as (oid, type, value)."""
    hosts = ",".join(h["host"] for h in rec.get("hosts") or [])
    values = [("INTEGER", suffix), ("INTEGER", int(rec["triggerid"])), ("STRING", rec["expression"]),
              ("STRING", rec["description"]), ("INTEGER", int(rec["priority"])), ("INTEGER", int(rec["state"])),
              ("INTEGER", 1 if rec["status"] == "0" else 0), ("INTEGER", int(rec["value"])),
              ("INTEGER", int(rec["lastchange"])), ("STRING", hosts)]
    return [("%s.%d.%d" % (base, f, suffix),) + v for f, v in enumerate(values, 1)]


def by_id_params(tid):
    """The daemon's own query by id (GetTriggerByID, flag off)."""
    return {"expandDescription": True, "expandExpression": True, "limit": 1, "selectTags": "extend",
            "selectHosts": ["host"], "triggerids": [tid]}


# --- the end-to-end step ------------------------------------------------------
EXTRA_TRIGGERS = 1000
EXTRA_HOSTS = 20
BATCH = 100  # ZabbixAPI.PrefetchBatch's default
PAGE = 250  # ZabbixAPI.BuildPageSize, lowered so that the build takes several pages
SAMPLE = 25


def check(run, log=print):
    """The last step of run_relvane_e2e: seeds the extra triggers, starts
    snmpd with its defaults and the daemon with the default configuration
    (Zabbix reached through a counting proxy), then checks that a cold
    `snmpbulkwalk -v2c -Cr10` of the default subtree with the client's
    default timeout completes, serves every mapped trigger with the API's
    values (all objects of a sample) and costs at most
    2 x 1000 / 100 + 10 trigger.get calls. The mapping table is built in
    pages of 250 triggers (ZabbixAPI.BuildPageSize; the one setting apart
    from the defaults), so the walk also proves a paged build. Removes the extra triggers at the
    end (a reused Zabbix must not show them to the next run's walks); the
    daemon and snmpd are left running for run.stop_daemon()."""
    c = run.c
    t0 = time.monotonic()
    seeded = seed(run.api, EXTRA_TRIGGERS, EXTRA_HOSTS)
    log("size: seeded %d triggers on %d hosts in %.1fs" % (len(seeded), EXTRA_HOSTS, time.monotonic() - t0))
    c.check(len(seeded) == EXTRA_TRIGGERS, "size: %d triggers created, want %d" % (len(seeded), EXTRA_TRIGGERS))
    mapped = tagged_suffixes(run.api)
    proxy = CallCounter(run.env["ZBX_API_URL"])
    try:
        run.daemon_runs += 1
        start_default_snmpd(run.procs, run.snmp)
        run.http_port = peers.free_port()
        conf = write_default_config(os.path.join(run.work, "relvane-size.json"), run.snmp.socket, run.http_port,
                                    proxy.url, run.env["ZBX_USER"], run.env["ZBX_PASSWORD"],
                                    {"ZabbixAPI": {"BuildPageSize": PAGE}})
        run.log = os.path.join(run.work, "relvane-%d.log" % run.daemon_runs)
        started = proxy.mark()
        peers.start_relvane(run.procs, run.args.relvane, conf, run.log)
        mark = proxy.mark()
        pages = CallCounter.pages(proxy.since(started))
        log("size: the build read %d pages of at most %d triggers" % (len(pages), max((p[2] for p in pages),
                                                                                      default=0)))
        c.check(len(pages) >= EXTRA_TRIGGERS // PAGE and all(0 < p[2] <= PAGE for p in pages),
                "size: the build read %d pages (%s ids), want at least %d of at most %d" % (
                    len(pages), [p[2] for p in pages], EXTRA_TRIGGERS // PAGE, PAGE))
        rows, spent, rc, err = bulkwalk(run.snmp.snmp_port, env=run.snmp.env)
        calls = CallCounter.fetches(proxy.since(mark))
        cache = status_cache(run.http_port)
        log("size: cold walk of %d objects in %.2fs, %d trigger.get by id taking %.2fs in all, the slowest "
            "%.2fs (cache misses %s)" % (len(rows), spent, len(calls), sum(x[3] for x in calls),
                                          max((x[3] for x in calls), default=0), cache.get("Misses")))
        c.check(rc == 0 and "Timeout" not in err, "size: cold snmpbulkwalk -Cr10 failed (%d): %s" % (rc, err))
        limit = 2 * EXTRA_TRIGGERS // BATCH + 10
        if os.environ.get("RELVANE_SANITIZER"):
            # A sanitizer build walks several times slower, so columns outlast
            # CacheLifeTime and fetch again; this bound still tells batched
            # fetching from one call per trigger (thousands).
            limit = 10 * EXTRA_TRIGGERS // BATCH
        c.check(len(calls) <= limit, "size: the cold walk made %d trigger.get calls, want at most %d" % (
            len(calls), limit))
        got = {r[0]: r[1:] for r in rows}
        c.check(len(rows) == len(TRIGGER_FIELDS) * len(mapped), "size: walk of %d objects, the API maps %d triggers" % (
            len(rows), len(mapped)))
        walked = {int(r[0].rsplit(".", 1)[1]) for r in rows}
        c.check(walked == set(mapped), "size: suffixes walked differ from the API's: %d missing, %d extra" % (
            len(set(mapped) - walked), len(walked - set(mapped))))
        c.check([r[0] for r in rows] == sorted((r[0] for r in rows), key=lambda o: tuple(map(int, o.split(".")))),
                "size: walk not in ascending OID order")
        suffixes = sorted(seeded)
        step = max(1, len(suffixes) // SAMPLE)
        for sfx in suffixes[::step][:SAMPLE] + [suffixes[-1]]:
            rec = run.api.call("trigger.get", by_id_params(seeded[sfx]))[0]
            for want in object_rows(rec, sfx):
                c.check(got.get(want[0]) == want[1:], "size: %s is %r, want %r" % (want[0], got.get(want[0]),
                                                                                   want[1:]))
    finally:
        proxy.close()
        clear(run.api)
