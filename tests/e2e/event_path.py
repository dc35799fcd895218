"""The event path for real: Zabbix itself calls the daemon's /trap through the
shipped media type (examples/zabbix), wired by the shipped setup script, when
a trigger tagged OIDSuffix fires, is acknowledged and resolves, and when one
fires and resolves within a second; snmptrapd must receive the notifications
stating each event (value, time, severity) with Zabbix's problem event id as
relvaneEventId, the acknowledgement as an update notification, and Zabbix
must record its alerts as sent. The setup script run a second time keeps the
action (its id, the open problem's escalation). Times each hop. Last, with
the same daemon, snmpd and snmptrapd, an NMS that keeps only what it
receives (nms_model.py): a notification lost while snmptrapd is stopped,
read back from the log; heartbeats; the real frontend stopped while
zabbix_server runs (Zabbix unreachable, a problem raised meanwhile reaches
snmptrapd from the webhook's facts, true and marked); a relvane restart;
its open problems end as Zabbix's problem list.

Used by run_relvane_e2e (`check(run, log)`). Python 3 standard library and
Debian's zabbix_sender (package zabbix-agent)."""

import http.server
import json
import os
import shutil
import socketserver
import subprocess
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

import nms_model
import peers
import zbx

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
SETUP = os.path.join(REPO, "examples", "zabbix", "relvane-zabbix-setup")
with open(os.path.join(REPO, "examples", "zabbix", "relvane_action.json"), encoding="utf-8") as _f:
    ACTION_NAME = json.load(_f)["name"]

ITEM_KEY = "rz.event"
SUFFIX = 90
# The daemon of this step sends problem notifications from this severity up:
# the second trigger (below it, its suffix no number) gets 404 from /trap.
MIN_SEVERITY = 5
REFUSED_KEY = "rz.event.refused"
TOKEN = "e2e-event-path-token"
FLAP_KEY = "rz.event.flap"
FLAP_SUFFIX = 91
EVENT_ID = "1.3.6.1.4.1.3043.8.3.1.0"
RECOVERY_EVENT_ID = "1.3.6.1.4.1.3043.8.3.2.0"
EVENT_ACKNOWLEDGED = "1.3.6.1.4.1.3043.8.3.3.0"
UPDATE_TRAP_OID = "1.3.6.1.4.1.3043.8.0.4"
# Zabbix tells no user of their own updates: the acknowledgement comes from
# another user than the one with the relvane media.
ACKER = "rz-event-acker"
ACKER_PASSWORD = "Rz-acker-e2e-2027!"


def form(body):
    """A form body's fields, first values."""
    return {k: v[0] for k, v in urllib.parse.parse_qs(body).items()}


class TrapFront:
    """What the webhook sends, seen on the way: a forwarding HTTP front for
    the daemon's /trap that records each request (method, path, headers,
    body, arrival time) and answers with the daemon's status."""

    def __init__(self, upstream):
        front = self
        self.upstream = upstream
        self.lock = threading.Lock()
        self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # Headers and body go out in separate writes: with Nagle on, the
            # body waits for the peer's delayed ACK (40 ms) on every answer.
            disable_nagle_algorithm = True

            def handle_one(self):
                arrived = time.time()
                body = self.rfile.read(int(self.headers.get("Content-Length", 0) or 0))
                headers = {k: v for k, v in self.headers.items() if k.lower() in ("content-type", "authorization")}
                req = urllib.request.Request(front.upstream + self.path, data=body if body else None,
                                             method=self.command, headers=headers)
                try:
                    with urllib.request.urlopen(req, timeout=60) as r:
                        status = r.status
                except urllib.error.HTTPError as e:
                    status = e.code
                except OSError:  # the daemon is down (restarted): the alert fails and is retried
                    status = 502
                with front.lock:
                    front.requests.append({"method": self.command, "path": self.path, "body": body.decode(),
                                           "headers": dict(self.headers.items()), "arrived": arrived,
                                           "status": status})
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            do_GET = do_POST = handle_one  # noqa: N815 -- the server's names

            def log_message(self, *args):
                pass

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/trap" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def since(self, n):
        with self.lock:
            return list(self.requests[n:])

    def count(self):
        with self.lock:
            return len(self.requests)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def peers_trap_oid():
    return "1.3.6.1.6.3.1.1.4.1.0"


def sender(port, host, key, value):
    """zabbix_sender's one value; returns (processed, failed)."""
    exe = shutil.which("zabbix_sender")
    if exe is None:
        raise RuntimeError("zabbix_sender missing: scripts/setup-e2e-deps installs Debian's zabbix-agent")
    r = subprocess.run([exe, "-z", "127.0.0.1", "-p", str(port), "-s", host, "-k", key, "-o", str(value)],
                       capture_output=True, text=True, timeout=30)
    # "Response from "...": "processed: 1; failed: 0; total: 1; ..."" (exit 2: some failed)
    return zbx.sender_counts({"info": r.stdout.split('"')[-2] if '"' in r.stdout else ""})


class EventPath:
    def __init__(self, run, log):
        self.run = run
        self.c = run.c
        self.api = run.api
        self.log = log
        self.port = int(run.env["ZBX_TRAPPER_PORT"])
        host = run.exp["triggers"]["info"]["hosts"][0]
        self.host, self.hostid = host["host"], host["hostid"]
        self.times = {}

    # --- Zabbix side ------------------------------------------------------------
    def clear(self):
        old = self.api.call("action.get", {"output": ["actionid"], "filter": {"name": ACTION_NAME}})
        if old:
            self.api.call("action.delete", [a["actionid"] for a in old])
        items = self.api.call("item.get", {"output": ["itemid"], "hostids": [self.hostid],
                                           "filter": {"key_": [ITEM_KEY, REFUSED_KEY, FLAP_KEY]}})
        if items:
            self.api.call("item.delete", [i["itemid"] for i in items])  # their triggers go too
        users = self.api.call("user.get", {"output": ["userid"], "filter": {"username": ACKER}})
        if users:
            self.api.call("user.delete", [u["userid"] for u in users])

    def acker(self):
        """An API session of another Super admin than the relvane media's user."""
        groups = self.api.call("usergroup.get", {"output": ["usrgrpid"], "filter": {"name": "Zabbix administrators"}})
        self.api.call("user.create", {"username": ACKER, "passwd": ACKER_PASSWORD, "roleid": "3",
                                      "usrgrps": [{"usrgrpid": groups[0]["usrgrpid"]}]})
        api = zbx.Api(self.run.env["ZBX_API_URL"])
        api.login(ACKER, ACKER_PASSWORD)
        return api

    def make_trigger(self, key, priority, suffix):
        self.api.call("item.create", {"hostid": self.hostid, "name": "Event path %s" % key, "key_": key,
                                      "type": 2, "value_type": 3})
        return self.api.call("trigger.create", {
            "description": "relvane event path %s on {HOST.NAME}" % key,
            "expression": "last(/%s/%s)>=1" % (self.host, key), "priority": priority,
            "tags": [{"tag": "OIDSuffix", "value": suffix}]})["triggerids"][0]

    def trigger(self, tid):
        return self.api.call("trigger.get", {"triggerids": [tid], "output": ["value", "state", "lastchange"]})[0]

    def push(self, key, value):
        processed, failed = sender(self.port, self.host, key, value)
        return processed == 1 and failed == 0

    def loaded(self, triggers):
        """Waits until zabbix_server's configuration cache holds these items
        and their triggers ([(key, triggerid)]): a text makes a numeric item
        unsupported and its trigger's state unknown only then; a 0 brings
        both back."""
        def unknown():
            for key, _ in triggers:
                self.push(key, 0)
                self.push(key, "not a number")
            return zbx.wait_until_or_none(
                lambda: all(self.trigger(tid)["state"] == "1" for _, tid in triggers), 3, 0.2)
        zbx.wait_until("the server to load triggers %s" % [t for _, t in triggers], unknown, 90, 0.5)
        for key, _ in triggers:
            self.push(key, 0)
        zbx.wait_until("triggers back to a known state",
                       lambda: all(self.trigger(tid)["state"] == "0" for _, tid in triggers), 60, 0.2)

    def event(self, tid, value):
        evs = self.api.call("event.get", {"objectids": [tid], "source": 0, "object": 0, "value": value,
                                          "output": ["eventid", "clock", "ns", "r_eventid", "severity"],
                                          "sortfield": ["eventid"], "sortorder": "DESC", "limit": 1})
        return evs[0] if evs else None

    def alerts(self, eventid):
        return self.api.call("alert.get", {"actionids": [self.actionid], "eventids": [eventid],
                                           "output": ["alertid", "eventid", "p_eventid", "clock", "status",
                                                      "retries", "error", "mediatypeid"]})

    def done_alert(self, eventid, what):
        """The alert of one event once Zabbix is through with it (or the last seen)."""
        last = []

        def finished():
            last[:] = self.alerts(eventid)
            return last and all(a["status"] in ("1", "2") for a in last)
        if zbx.wait_until_or_none(finished, 30, 0.2) is None:
            self.c.check(False, "event path: Zabbix did not finish the %s alert: %r" % (what, last))
        return last

    # --- snmptrapd side ---------------------------------------------------------
    def wait_traps(self, n, what, timeout=60):
        """The wall-clock time at which the n-th new notification of the daemon
        was in snmptrapd's log (polled every 20 ms)."""
        want = self.run.trap_count + n
        try:
            peers.wait_for(what, lambda: len(self.run.ours()) >= want, timeout, interval=0.02)
        except TimeoutError as e:
            self.c.check(False, "event path: %s" % e)
            return None
        return time.time()

    def expected(self, tid):
        rec = self.run.by_id(tid)
        return rec, self.run.trap_bindings(rec, SUFFIX)

    def stated(self, tid, suffix, problem, recovery, ack):
        """The two binding lists stating this event: the trigger's fields
        with the event's value, time and severity, then the event's ids and
        acknowledgement."""
        rec = dict(self.run.by_id(tid))
        ended = recovery is not None
        rec["value"] = "0" if ended else "1"
        rec["lastchange"] = (recovery if ended else problem)["clock"]
        rec["priority"] = problem["severity"]
        tail = [(EVENT_ID, "STRING", problem["eventid"]),
                (RECOVERY_EVENT_ID, "STRING", recovery["eventid"] if ended else ""),
                (EVENT_ACKNOWLEDGED, "INTEGER", 1 if ack else 2)]
        return [b + tail for b in self.run.trap_bindings(rec, suffix)]

    def compare(self, what, tid, problem, recovery=None, ack=False, suffix=SUFFIX, got=None):
        want = [json.dumps(x) for x in self.stated(tid, suffix, problem, recovery, ack)]
        got = [json.dumps(x) for x in (got if got is not None else self.run.take_traps(2))]
        self.c.check(sorted(got) == sorted(want), "event path: %s notifications\n got %s\nwant %s" % (
            what, got, want))

    def updates(self):
        """The daemon's update notifications at snmptrapd."""
        return [tr for tr in peers.read_traps(self.run.snmp.trap_log)
                if len(tr) > 1 and tr[1][:2] == (peers_trap_oid(), "OID") and tr[1][2] == UPDATE_TRAP_OID]

    # --- the step ---------------------------------------------------------------
    def run_step(self):
        run = self.run
        self.clear()
        tid = self.make_trigger(ITEM_KEY, 5, str(SUFFIX))
        refused = self.make_trigger(REFUSED_KEY, 4, "x%d" % SUFFIX)
        self.flap = self.make_trigger(FLAP_KEY, 5, str(FLAP_SUFFIX))
        # The mapping table is read at start: the daemon comes after the trigger.
        # It requires the token that the webhook sends as "Authorization: Bearer".
        self.token_file = os.path.join(run.work, "relvane.token")
        with open(self.token_file, "w", encoding="utf-8") as f:
            f.write(TOKEN + "\n")
        # Heartbeats for the NMS of the last part (nms_model.py).
        run.start_daemon(False, "all", snmp_extra={"ProblemMinSeverity": MIN_SEVERITY,
                                                   "HeartbeatInterval": nms_model.HEARTBEAT_INTERVAL},
                         http_extra={"TokenFile": self.token_file}, http_token=TOKEN)
        self.front = TrapFront("http://127.0.0.1:%d" % run.http_port)
        try:
            self.steps(tid, refused)
        finally:
            self.front.close()
        self.clear()

    def steps(self, tid, refused):
        run = self.run
        url = self.front.url
        token_file = self.token_file
        t0 = time.monotonic()
        r = subprocess.run([SETUP, "--api", run.env["ZBX_API_URL"], "--user", run.env["ZBX_USER"],
                            "--relvane-url", url, "--token-file", token_file],
                           env=dict(os.environ, ZABBIX_PASSWORD=run.env["ZBX_PASSWORD"]),
                           capture_output=True, text=True, timeout=120)
        if not self.c.check(r.returncode == 0, "event path: relvane-zabbix-setup failed: %s" % r.stderr):
            return
        ids = json.loads(r.stdout)
        self.actionid = ids["actionid"]
        mt = self.api.call("mediatype.get", {"mediatypeids": [ids["mediatypeid"]],
                                             "output": ["name", "type", "parameters"]})[0]
        params = {p["name"]: p["value"] for p in mt["parameters"]}
        self.c.check(mt["type"] == "4" and params.get("URL") == url and params.get("Token") == TOKEN
                     and params.get("TriggerID") == "{TRIGGER.ID}",
                     "event path: the imported media type %r" % mt)
        self.log("event path: media type, user media and action in %.1fs" % (time.monotonic() - t0))
        self.loaded([(ITEM_KEY, tid), (REFUSED_KEY, refused), (FLAP_KEY, self.flap)])
        self.log("event path: triggers %s and %s loaded by the server after %.1fs" % (
            tid, refused, time.monotonic() - t0))

        # Problem: the refused trigger fires with it (its alert fails at once).
        mark = self.front.count()
        pushed = time.time()
        self.c.check(self.push(ITEM_KEY, 1) and self.push(REFUSED_KEY, 1), "event path: zabbix_sender refused 1")
        arrived = self.wait_traps(2, "the problem's two notifications")
        problem = self.event(tid, 1)
        if problem:
            self.compare("problem", tid, problem)
        alerts = self.done_alert(problem["eventid"], "problem") if problem else []
        self.c.check(len(alerts) == 1 and alerts[0]["status"] == "1" and alerts[0]["error"] == ""
                     and alerts[0]["mediatypeid"] == ids["mediatypeid"],
                     "event path: problem alert %r, want one sent (status 1)" % alerts)
        self.check_calls("problem", mark, tid, refused)
        self.record("problem", pushed, problem, alerts, arrived, mark, tid)

        # The setup script again, with the problem open: the action is
        # updated in place (same id), so its escalation goes on and the
        # recovery below still reaches relvane.
        r = subprocess.run([SETUP, "--api", run.env["ZBX_API_URL"], "--user", run.env["ZBX_USER"],
                            "--relvane-url", url, "--token-file", token_file],
                           env=dict(os.environ, ZABBIX_PASSWORD=run.env["ZBX_PASSWORD"]),
                           capture_output=True, text=True, timeout=120)
        again = json.loads(r.stdout) if r.returncode == 0 else {}
        self.c.check(again.get("actionid") == ids["actionid"] and again.get("mediatypeid") == ids["mediatypeid"],
                     "event path: the second setup run gave %r (%s), want the ids %r kept" % (again, r.stderr, ids))

        # An acknowledgement: the action's update operation calls /trap with
        # update=1; the NMS gets the event again, acknowledged, under the
        # update notification's OID.
        if problem:
            before = len(self.updates())
            self.acker().call("event.acknowledge", {"eventids": [problem["eventid"]], "action": 6,
                                                "message": "seen by the event path"})
            try:
                peers.wait_for("the acknowledgement's update notifications",
                               lambda: len(self.updates()) >= before + 2, 60, interval=0.1)
            except TimeoutError as e:
                self.c.check(False, "event path: %s" % e)
            time.sleep(0.5)
            got = [[b[:2] if b[0] == "1.3.6.1.2.1.1.3.0" else b for b in peers.split_sequence(tr)[0]]
                   for tr in self.updates()[before:]]
            want = self.stated(tid, SUFFIX, problem, None, True)
            for w in want:
                w[1] = (w[1][0], "OID", UPDATE_TRAP_OID)
            self.c.check(sorted(map(json.dumps, got)) == sorted(map(json.dumps, want)),
                         "event path: update notifications\n got %s\nwant %s" % (got, want))
            self.log("event path: acknowledgement -> %d update notifications" % len(got))

        # Recovery, once the problem is through.
        mark = self.front.count()
        pushed = time.time()
        self.c.check(self.push(ITEM_KEY, 0), "event path: zabbix_sender refused 0")
        arrived = self.wait_traps(2, "the recovery's two notifications")
        recovery = self.event(tid, 0)
        if problem and recovery:
            self.compare("recovery", tid, problem, recovery, ack=True)
        closed = self.api.call("event.get", {"eventids": [problem["eventid"]], "output": ["r_eventid"]}) \
            if problem else []
        self.c.check(recovery is not None and closed and closed[0]["r_eventid"] == recovery["eventid"],
                     "event path: recovery event %r does not close problem %r" % (recovery, closed))
        alerts = self.done_alert(recovery["eventid"], "recovery") if recovery else []
        self.c.check(len(alerts) == 1 and alerts[0]["status"] == "1" and alerts[0]["error"] == ""
                     and alerts[0]["p_eventid"] == (problem or {}).get("eventid"),
                     "event path: recovery alert %r, want one sent (status 1) for problem %s" % (
                         alerts, (problem or {}).get("eventid")))
        self.check_calls("recovery", mark, tid)
        self.record("recovery", pushed, recovery, alerts, arrived, mark, tid)

        # The refused trigger: /trap answered 404, the webhook failed the
        # alert with its own words (Zabbix retries it; the first attempt is
        # enough here).
        ev = self.event(refused, 1)
        seen = zbx.wait_until_or_none(
            lambda: [a for a in self.alerts(ev["eventid"]) if a["error"]] if ev else None, 30, 0.2)
        self.c.check(bool(seen) and seen[0]["status"] in ("0", "2") and seen[0]["error"].startswith(
            "relvane: 404, no notification for trigger %s " % refused),
            "event path: the 404 alert %r, want a failed attempt with relvane's 404 text" % seen)
        log = run.log_text()
        self.c.check("Error while handling problem trap [f:127.0.0.1,t:%s]: trigger does not pass the severity "
                     "filter" % refused in log, "event path: the daemon did not log the filtered trigger")

        # A problem that resolves within a second: Zabbix's alerter calls
        # /trap for the problem after the trigger has resolved; the problem's
        # notifications still state value 1, and both pairs carry the
        # problem's event id.
        pushed = time.time()
        self.c.check(self.push(FLAP_KEY, 1) and self.push(FLAP_KEY, 0), "event path: zabbix_sender refused the flap")
        self.wait_traps(4, "the short problem's four notifications", timeout=90)
        flap_problem, flap_recovery = self.event(self.flap, 1), self.event(self.flap, 0)
        got = self.run.take_traps(4)
        self.log("event path: a problem resolved %.2fs after it fired: 4 notifications after %.2fs" % (
            (int(flap_recovery["clock"]) - int(flap_problem["clock"])) if flap_problem and flap_recovery else -1,
            time.time() - pushed))
        if flap_problem and flap_recovery:
            ours = lambda v: [tr for tr in got if any(b[2] == v for b in tr if b[0] == RECOVERY_EVENT_ID)]  # noqa: E731
            self.compare("short problem", self.flap, flap_problem, suffix=FLAP_SUFFIX, got=ours(""))
            self.compare("short problem's recovery", self.flap, flap_problem, flap_recovery, suffix=FLAP_SUFFIX,
                         got=ours(flap_recovery["eventid"]))

        # relvane's own share: /trap straight from here to snmptrapd.
        # With the problem's event id: one trigger.get and the event.get
        # beside it, as the media type calls.
        spans = []
        query = "/trap?triggerid=%s" % tid + ("&eventid=%s" % problem["eventid"] if problem else "")
        for _ in range(9):
            t = time.time()
            status, _ = run.http(query)
            self.c.check(status == 200, "event path: /trap answered %d" % status)
            end = self.wait_traps(2, "the two notifications of a direct /trap")
            run.trap_count = len(run.ours())
            if end:
                spans.append(end - t)
        self.times["relvane_direct"] = spans
        self.report()

        # An NMS that keeps only what it receives: a lost notification, the
        # frontend stopped, a relvane restart; it ends with Zabbix's list.
        t = time.monotonic()
        nms_model.scenario(self, tid, self.flap, ITEM_KEY, FLAP_KEY, MIN_SEVERITY)
        self.log("event path: the NMS part took %.1fs" % (time.monotonic() - t))

    def check_calls(self, what, mark, tid, refused=None):
        """The webhook's requests since `mark`, as the daemon got them: one
        form POST per trigger, with the token as a Bearer header."""
        want = {tid: 200}
        if refused is not None:
            want[refused] = 404

        def ours():
            # Zabbix retries the refused trigger's alert later: not this event's.
            return [c for c in self.front.since(mark) if form(c["body"]).get("triggerid") in want]
        calls = zbx.wait_until_or_none(lambda: ours() if len(ours()) >= len(want) else None, 30, 0.1) or ours()
        got = {}
        for c in calls:
            h = {k.lower(): v for k, v in c["headers"].items()}
            self.c.check(c["method"] == "POST" and c["path"] == "/trap"
                         and h.get("content-type", "").startswith("application/x-www-form-urlencoded")
                         and h.get("authorization") == "Bearer " + TOKEN,
                         "event path: %s: the webhook's request %r" % (what, c))
            fields = form(c["body"])
            self.c.check(fields.get("eventid", "").isdigit() and "update" not in fields
                         and ("recoveryeventid" in fields) == (what == "recovery"),
                         "event path: %s: the webhook's fields %r" % (what, fields))
            got[fields.get("triggerid")] = c["status"]
        self.c.check(got == want and len(calls) == len(want), "event path: %s: /trap calls %r (bodies "
                     "and statuses), want %r" % (what, [(c["body"], c["status"]) for c in calls], want))

    def record(self, what, pushed, event, alerts, arrived, mark, tid):
        if event is None or not alerts or arrived is None:
            return
        ev = int(event["clock"]) + int(event["ns"]) / 1e9
        # An alert's clock counts whole seconds: the split around it is coarse.
        self.times[what] = {"total": arrived - pushed, "to_event": ev - pushed,
                            "event_to_alert_clock": int(alerts[0]["clock"]) - int(event["clock"]),
                            "alert_clock_to_trap": arrived - int(alerts[0]["clock"])}
        calls = [c for c in self.front.since(mark) if form(c["body"]).get("triggerid") == tid]
        if calls:
            self.times[what].update(to_call=calls[0]["arrived"] - pushed, call_to_trap=arrived - calls[0]["arrived"])

    def report(self):
        load = ["%.2f" % x for x in os.getloadavg()]
        for what in ("problem", "recovery"):
            t = self.times.get(what)
            if t:
                self.log("event path: %s: value pushed -> notification at snmptrapd %.2fs (-> Zabbix event "
                         "%.2fs; -> /trap called %.2fs; /trap called -> snmptrapd %.2fs; event -> alert created "
                         "%ds and alert created -> snmptrapd %.2fs, by the alert's whole-second clock)" % (
                             what, t["total"], t["to_event"], t.get("to_call", -1), t.get("call_to_trap", -1),
                             t["event_to_alert_clock"], t["alert_clock_to_trap"]))
        spans = self.times.get("relvane_direct") or []
        if spans:
            self.log("event path: relvane alone, /trap with eventid -> both notifications at snmptrapd: %s s "
                     "(median %.3f); load %s, %d cores" % (", ".join("%.3f" % s for s in spans),
                                                           sorted(spans)[len(spans) // 2], " ".join(load),
                                                           os.cpu_count()))


def check(run, log=print):
    """A step of run_relvane_e2e; leaves the daemon and snmpd running for
    run.stop_daemon()."""
    EventPath(run, log).run_step()
