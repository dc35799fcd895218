"""A small NMS that keeps only what snmptrapd received, the way docs/admin.md
tells one to recover what it missed: a gap in relvaneNotificationSequence is
read back from relvaneNotificationLogTable; silence for two heartbeat
intervals means the bridge is down, and the first notification after it
brings a walk of the problem table (fields 13-16); at the end its open
problems (trigger id, event id) must be Zabbix's problem.get.

Used by event_path.py (`scenario(ep, tid)`) with the event path's daemon,
snmpd and snmptrapd: a problem lost while snmptrapd is stopped, a problem
raised while the real frontend is stopped (zabbix_server runs), a relvane
restart during which a problem resolves. Python 3 standard library."""

import os
import subprocess
import time

import peers

HERE = os.path.dirname(os.path.abspath(__file__))

SNMP_TRAP_OID = "1.3.6.1.6.3.1.1.4.1.0"
HEARTBEAT_TRAP_OID = "1.3.6.1.4.1.3043.8.0.3"
UPDATE_TRAP_OID = "1.3.6.1.4.1.3043.8.0.4"
EVENT_ID = "1.3.6.1.4.1.3043.8.3.1.0"
EVENT_ACKNOWLEDGED = "1.3.6.1.4.1.3043.8.3.3.0"
FROM_CALLER = "1.3.6.1.4.1.3043.8.3.5.0"
OPEN_PROBLEMS = "1.3.6.1.4.1.3043.8.3.10.0"
ZABBIX_REACHABLE = "1.3.6.1.4.1.3043.8.3.11.0"
STATUS = "1.3.6.1.4.1.3043.8.4"  # SNMP.StatusBaseOID's default
STATUS_REACHABLE = STATUS + ".1.0"
LOG_ENTRY = STATUS + ".10.1"
LOG_COLUMNS = {2: "time", 3: "trapoid", 4: "triggerid", 5: "eventid", 6: "value", 7: "severity", 8: "taken"}
HEARTBEAT_INTERVAL = 1
# A number this much below the last one is a datagram that came late.
LATE = 100


class Nms:
    """What an NMS knows: the open problems by trigger id (the event id as
    the clear key), learnt only from notifications received, the log and
    the problem table."""

    def __init__(self, snmp, trap_oids, trigger_bases, problem_base, interval):
        self.snmp = snmp
        self.trap_oids = set(trap_oids) | {HEARTBEAT_TRAP_OID, UPDATE_TRAP_OID}
        self.bases = trigger_bases
        self.problem_base = problem_base
        self.interval = interval
        self.seen = len(peers.read_traps(snmp.trap_log))  # it starts now
        self.last = None  # the last sequence number it knows of
        self.heard = time.monotonic()
        self.down = False
        self.open = {}
        self.walks = 0
        self.read_back = {}  # sequence number -> log row
        self.received = []  # (arrival, sequence number, trap OID, {oid: (type, value)})
        self.resyncs = []  # the first sequence number after each silence
        self.walk()

    def walk(self):
        """The problem table is the alarm list: field 13, the open problem's event id."""
        prefix = self.problem_base + ".13."
        self.open = {oid[len(prefix):]: v for oid, _, v in self.snmp.walk(self.problem_base + ".13")
                     if oid.startswith(prefix)}
        self.walks += 1

    def poll(self):
        traps = peers.read_traps(self.snmp.trap_log)
        new, self.seen = traps[self.seen:], len(traps)
        now = time.monotonic()
        for tr in new:
            b = {x[0]: x[1:] for x in tr}
            oid = b.get(SNMP_TRAP_OID, (None, None))[1]
            seq = b.get(peers.SEQUENCE_OID, (None, None))[1]
            if oid not in self.trap_oids or not isinstance(seq, int):
                continue  # not relvane's (snmpd's own coldStart)
            self.take(now, seq, oid, b)
        if not new and now - self.heard > 2 * self.interval:
            self.down = True
        return self

    def take(self, now, seq, oid, b):
        self.heard = now
        walk = self.down
        if self.last is not None and seq > self.last + 1:
            for n in range(self.last + 1, seq):
                row = self.row(n)
                if row is None:  # no longer in the log
                    walk = True
                    break
                self.read_back[n] = row
                if row["trapoid"] != HEARTBEAT_TRAP_OID:
                    self.state(row["triggerid"], row["eventid"], row["value"])
        elif self.last is not None and seq <= self.last and not (self.last > 0xF0000000 and seq < 0x10000000):
            if self.last - seq < LATE:
                return  # overtaken on the way (UDP): read back with its gap already
            walk = True  # the numbers went down: the bridge lost its state
        if walk:
            # After a silence the bridge may have been down (and missed
            # events itself): the problem table says what is open now.
            self.down = False
            self.resyncs.append(seq)
            self.walk()
        self.last = seq
        self.received.append((now, seq, oid, b))
        if oid == HEARTBEAT_TRAP_OID or EVENT_ID not in b:
            return
        tid = value = None
        for k, (_, v) in b.items():
            for base in self.bases:
                if k.startswith(base + ".2."):
                    tid = str(v)
                elif k.startswith(base + ".8."):
                    value = v
        self.state(tid, b[EVENT_ID][1], value)

    def state(self, tid, eventid, value):
        if tid is None or not eventid:
            return
        if value == 1:
            self.open[tid] = eventid
        elif self.open.get(tid) == eventid:  # the clear key
            del self.open[tid]

    def row(self, n):
        """Log row n, or None when the log no longer holds it."""
        got = self.snmp.get(*("%s.%d.%d" % (LOG_ENTRY, c, n) for c in LOG_COLUMNS))
        row = {LOG_COLUMNS[int(oid.split(".")[-2])]: None if t.startswith("NoSuch") else v for oid, t, v in got}
        return row if row.get("trapoid") is not None else None

    def heartbeats(self, since=0.0):
        return [(seq, b.get(OPEN_PROBLEMS, (None, None))[1], b.get(ZABBIX_REACHABLE, (None, None))[1], at)
                for at, seq, oid, b in self.received if oid == HEARTBEAT_TRAP_OID and at >= since]


def frontend(run, action):
    subprocess.run([os.path.join(HERE, "zabbix_frontend"), action, "-e", run.envfile], check=True,
                   stdout=subprocess.DEVNULL, timeout=60)


def zabbix_problems(api, min_severity):
    """Zabbix's open problems of the triggers the daemon's problem part
    holds (in problem, from the minimum severity): trigger id -> the latest
    problem's event id."""
    tids = [t["triggerid"] for t in api.call("trigger.get", {"output": ["triggerid", "priority"],
                                                             "filter": {"value": 1}})
            if int(t["priority"]) >= min_severity]
    latest = {}
    for p in api.call("problem.get", {"output": ["eventid", "objectid", "clock"], "objectids": tids,
                                      "source": 0, "object": 0}):
        key = (int(p["clock"]), int(p["eventid"]))
        if p["objectid"] not in latest or key > latest[p["objectid"]][0]:
            latest[p["objectid"]] = (key, p["eventid"])
    return {t: e for t, (_, e) in latest.items()}


def scenario(ep, tid, flap, item_key, flap_key, min_severity):
    """The NMS beside the event path's running daemon: `tid` (item_key) and
    `flap` (flap_key) are triggers of its default subtree, at OK, that pass
    its minimum severity."""
    run, c, log = ep.run, ep.c, ep.log
    trap_oid, base = run.oids["trap"], run.oids["base"]
    problem_base, problem_trap_oid = run.oids["problem_base"], run.oids["problem_trap"]
    snmp = run.snmp
    started = time.monotonic()
    nms = Nms(snmp, [trap_oid], [base, problem_trap_oid], problem_base, HEARTBEAT_INTERVAL)

    def until(what, cond, timeout=20):
        try:
            return peers.wait_for(what, lambda: cond(nms.poll()), timeout, interval=0.05)
        except TimeoutError as e:
            c.check(False, "nms: %s" % e)
            return None

    def new_problem(trigger, after):
        return peers.wait_for("trigger %s's new problem event" % trigger, lambda: (
            lambda e: e if e and int(e["eventid"]) > after else None)(ep.event(trigger, 1)), 20, interval=0.1)

    # 1. A notification lost between snmpd and snmptrapd: the problem's two
    # notifications go out while snmptrapd is stopped. A gap needs a number
    # before it: the next heartbeat.
    until("a first notification", lambda n: n.last is not None, 10)
    before = int((ep.event(tid, 1) or {"eventid": 0})["eventid"])
    run.procs.stop("snmptrapd")
    c.check(ep.push(item_key, 1), "nms: zabbix_sender refused 1")
    lost = new_problem(tid, before)
    alerts = ep.done_alert(lost["eventid"], "lost problem")
    c.check([a["status"] for a in alerts] == ["1"], "nms: the lost problem's alert %r, want sent" % alerts)
    snmp.start_trapd()
    until("the gap to be read back", lambda n: n.open.get(tid) == lost["eventid"] and any(
        r["eventid"] == lost["eventid"] for r in n.read_back.values()))
    rows = [r for r in nms.read_back.values() if r["eventid"] == lost["eventid"]]
    want = {"trapoid": trap_oid, "triggerid": tid, "eventid": lost["eventid"], "value": 1,
            "severity": int(lost["severity"]), "taken": 1}
    c.check(len(rows) == 2 and all({k: r[k] for k in want} == want for r in rows),
            "nms: the lost problem's rows read back %r, want two of %r" % (rows, want))
    c.check(all(abs(r["time"] - int(lost["clock"])) <= 60 for r in rows), "nms: log times %r" % rows)
    log("nms: snmptrapd stopped: numbers %s read back from the log (%.1fs)" % (
        sorted(nms.read_back), time.monotonic() - started))

    # 2. Heartbeats at the interval, numbers one after the other, Zabbix
    # reachable.
    t = time.monotonic()
    beats = until("two heartbeats", lambda n: len(n.heartbeats(t)) >= 2 and n.heartbeats(t)) or []
    if len(beats) >= 2:
        (s0, _, r0, a0), (s1, _, r1, a1) = beats[-2:]
        c.check(s1 == s0 + 1 and r0 == r1 == 1 and 0.4 * HEARTBEAT_INTERVAL <= a1 - a0 <= 2.5 * HEARTBEAT_INTERVAL,
                "nms: heartbeats %r, want consecutive numbers %ds apart, reachable" % (beats, HEARTBEAT_INTERVAL))

    # 3. The real frontend stopped, zabbix_server running: Zabbix is not
    # reachable; a problem raised now reaches snmptrapd on the caller's
    # facts through Zabbix's own alerter and the shipped media type.
    t = time.monotonic()
    flap_before = int((ep.event(flap, 1) or {"eventid": 0})["eventid"])
    frontend(run, "stop")
    mark = len(nms.received)
    try:
        peers.wait_for("relvaneStatusZabbixReachable false(2)",
                       lambda: snmp.get(STATUS_REACHABLE)[0][2] == 2, 20, interval=0.1)
    except TimeoutError as e:
        c.check(False, "nms: frontend stopped: %s" % e)
    c.check(ep.push(flap_key, 1), "nms: zabbix_sender refused 1 (frontend stopped)")
    caller = lambda n: [x for x in n.received[mark:] if FROM_CALLER in x[3]]  # noqa: E731
    until("the notifications sent on the caller's facts", lambda n: len(caller(n)) >= 2 and n.open.get(flap), 60)
    until("a heartbeat saying Zabbix is unreachable", lambda n: [h for h in n.heartbeats(t) if h[2] == 2], 10)
    frontend(run, "start")
    try:
        peers.wait_for("relvaneStatusZabbixReachable true(1)",
                       lambda: snmp.get(STATUS_REACHABLE)[0][2] == 1, 20, interval=0.1)
    except TimeoutError as e:
        c.check(False, "nms: frontend started again: %s" % e)
    down = new_problem(flap, flap_before)
    for _, _, _, b in caller(nms):
        values = [v for k, v in b.items() if k.startswith((base + ".8.", problem_trap_oid + ".8."))]
        c.check(b[FROM_CALLER] == ("INTEGER", 1) and values == [("INTEGER", 1)]
                and b.get(EVENT_ID) == ("STRING", down["eventid"]) and b.get(EVENT_ACKNOWLEDGED) == ("INTEGER", 2),
                "nms: frontend stopped: notification %r, want value 1, event %s, from the caller" % (
                    b, down["eventid"]))
    c.check(len(caller(nms)) == 2 and nms.open.get(flap) == down["eventid"],
            "nms: frontend stopped: %d notifications on the caller's facts, open %r" % (len(caller(nms)), nms.open))
    c.check("the caller's facts are sent" in run.log_text(), "nms: no line on the caller's facts")
    log("nms: frontend stopped and started again: reachable 2 then 1, the problem on the caller's facts (%.1fs)" %
        (time.monotonic() - t))

    # 4. relvane restarted; the lost problem resolves meanwhile (Zabbix's
    # alert fails and waits for its retry). The NMS hears no heartbeat,
    # then walks the problem table.
    t = time.monotonic()
    at_stop = {}

    def meanwhile():
        c.check(ep.push(item_key, 0), "nms: zabbix_sender refused 0")
        until("the NMS to miss the heartbeats", lambda n: n.down, 10)
        at_stop.update(last=nms.last, walks=nms.walks, mark=len(nms.received))
        peers.wait_for("the lost problem to close in Zabbix", lambda: ep.api.call(
            "event.get", {"eventids": [lost["eventid"]], "output": ["r_eventid"]})[0]["r_eventid"] != "0", 20, 0.1)
    run.restart_daemon(meanwhile)
    last_before, walks, mark = at_stop.get("last") or 0, at_stop.get("walks", 0), at_stop.get("mark", 0)
    until("the walk after the restart", lambda n: n.walks > walks and len(n.received) > mark)
    c.check(tid not in nms.open, "nms: after the restart the walk still has the resolved problem: %r" % nms.open)
    first_after = nms.received[mark][1] if len(nms.received) > mark else None
    logged = {int(oid.split(".")[-1]) for oid, _, _ in snmp.walk(LOG_ENTRY + ".3")}
    c.check(first_after is not None and first_after > last_before and logged
            and logged == set(range(min(logged), max(logged) + 1)) and last_before in logged,
            "nms: numbers across the restart: last %s before, %s after, log %s..%s (%d rows)" % (
                last_before, first_after, min(logged or [0]), max(logged or [0]), len(logged)))
    c.check(first_after is not None and max((n for n in logged if n < first_after), default=None) == first_after - 1,
            "nms: the first number after the restart does not follow the last one before")
    for n, r in sorted(nms.read_back.items()):
        c.check(nms.row(n) == r, "nms: log row %d after the restart %r, was %r" % (n, nms.row(n), r))
    log("nms: relvane restarted: numbers %s -> %s, %d log rows kept (%.1fs)" % (
        last_before, first_after, len(nms.read_back), time.monotonic() - t))

    # 5. What the NMS holds is Zabbix's problem list; the heartbeat counts it.
    zab = zabbix_problems(ep.api, min_severity)
    until("the NMS's list to equal Zabbix's %r" % zab, lambda n: n.open == zab, 10)
    c.check(nms.open == zab, "nms: open problems %r, Zabbix lists %r" % (nms.open, zab))
    t = time.monotonic()
    beat = until("a heartbeat with the open problems", lambda n: n.heartbeats(t), 10) or []
    c.check(beat and beat[-1][1] == len(zab) and beat[-1][2] == 1,
            "nms: heartbeat %r, want %d open problems and Zabbix reachable" % (beat[-1:], len(zab)))
    c.check(first_after in nms.resyncs, "nms: no walk at %s after the restart (walks at %r)" % (first_after, nms.resyncs))
    log("nms: %d open problems as Zabbix lists them; %d notifications received, %d read back, %d walks; "
        "%.1fs in all" % (len(zab), len(nms.received), len(nms.read_back), nms.walks, time.monotonic() - started))
