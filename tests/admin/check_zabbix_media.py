#!/usr/bin/python3
"""Checks the shipped Zabbix wiring in examples/zabbix without a Zabbix: the
media type file has the shape Zabbix's import takes, and its webhook script,
run under node with stand-ins for Zabbix's objects, turns each answer of
relvane's /trap into the intended result. The real Zabbix 6.0 and 7.0 run it
in tests/e2e (event_path.py).

Usage: check_zabbix_media.py SOURCE_DIR"""

import json
import os
import shutil
import subprocess
import sys
import urllib.parse

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL: %s" % what)


def media_type(src):
    with open(os.path.join(src, "examples", "zabbix", "relvane_mediatype.yaml"), encoding="utf-8") as f:
        doc = yaml.safe_load(f)["zabbix_export"]
    check(doc["version"] == "6.0", "export version %r, want '6.0' (6.0 and 7.0 both import it)" % doc["version"])
    mts = doc["media_types"]
    check(len(mts) == 1, "%d media types in the file" % len(mts))
    mt = mts[0]
    check(mt["name"] == "relvane" and mt["type"] == "WEBHOOK", "name/type %r/%r" % (mt["name"], mt["type"]))
    params = {p["name"]: p["value"] for p in mt["parameters"]}
    check(params.get("TriggerID") == "{TRIGGER.ID}", "TriggerID parameter %r" % params.get("TriggerID"))
    check(params.get("Token") == "", "the Token parameter must ship empty")
    check("URL" in params and params["URL"].endswith("/trap"), "URL parameter %r" % params.get("URL"))
    modes = {(t["event_source"], t["operation_mode"]) for t in mt["message_templates"]}
    # Without a template for an operation's mode Zabbix sends no message at all.
    check({("TRIGGERS", "PROBLEM"), ("TRIGGERS", "RECOVERY"), ("TRIGGERS", "UPDATE")} <= modes,
          "message templates %r" % modes)
    # Every host of the trigger for the facts: {HOST.HOST} is the first only.
    check(all(params.get("Host%d" % i) == "{HOST.HOST%d}" % i for i in range(1, 10)) and "Host" not in params,
          "host parameters %r, want Host1..Host9 = {HOST.HOST1}..{HOST.HOST9}" % sorted(
              k for k in params if k.startswith("Host")))
    check(params.get("EventID") == "{EVENT.ID}" and params.get("RecoveryEventID") == "{EVENT.RECOVERY.ID}"
          and params.get("EventUpdate") == "{EVENT.UPDATE.STATUS}", "event parameters %r" % params)
    # Above relvane's own /trap deadline (10 s); ten attempts 30 s apart ride
    # out a restart of relvane or of the frontend.
    check(mt["timeout"] == "15s" and mt["attempts"] == "10" and mt["attempt_interval"] == "30s",
          "timeout/attempts/interval %r/%r/%r" % (mt["timeout"], mt["attempts"], mt["attempt_interval"]))
    return mt["script"], params


def action(src):
    with open(os.path.join(src, "examples", "zabbix", "relvane_action.json"), encoding="utf-8") as f:
        text = f.read()
    act = json.loads(text)
    check(act["eventsource"] == 0, "the action is not one on trigger events")
    conds = act["filter"]["conditions"]
    check(conds == [{"conditiontype": 25, "operator": 0, "value": "OIDSuffix"}],
          "the action's condition %r, want tag name equals OIDSuffix" % conds)
    for kind in ("operations", "recovery_operations", "update_operations"):
        ops = act[kind]
        check(len(ops) == 1 and ops[0]["operationtype"] == 0
              and ops[0]["opmessage"] == {"default_msg": 1, "mediatypeid": "@MEDIATYPEID@"}
              and ops[0]["opmessage_usr"] == [{"userid": "@USERID@"}],
              "%s %r: one message to @USERID@ through @MEDIATYPEID@" % (kind, ops))


BASE = {"URL": "http://192.0.2.10:3000/trap", "Token": "", "TriggerID": "13570", "EventID": "99",
        "EventValue": "1"}

# (name, parameter changes, /trap status or transport error, expected result)
# expected: ("returned", text start) or ("thrown", text start) and the
# requests: None for none, else the Authorization header wanted (or "").
CASES = [
    ("200 sent", {}, 200, ("returned", "relvane: notifications for trigger 13570 (event 99, value 1) sent"), ""),
    ("200 with a token", {"Token": " s3cret "}, 200, ("returned", "relvane: notifications"), "Bearer s3cret"),
    ("404 not mapped or filtered", {}, 404,
     ("thrown", "relvane: 404, no notification for trigger 13570 (event 99, value 1): the trigger is not mapped"), ""),
    ("400 refused", {}, 400, ("thrown", "relvane: 400, the request was refused"), ""),
    ("401 token", {"Token": "wrong"}, 401, ("thrown", "relvane: 401, not allowed: check the Token parameter"),
     "Bearer wrong"),
    ("403 address", {}, 403, ("thrown", "relvane: 403, not allowed"), ""),
    ("500", {}, 500, ("thrown", "relvane: HTTP status 500 for trigger 13570"), ""),
    ("503", {}, 503, ("thrown", "relvane: HTTP status 503"), ""),
    ("connection refused", {}, "Cannot perform request: Couldn't connect to server",
     ("thrown", "Cannot perform request: Couldn't connect to server"), ""),
    ("recovery value", {"EventValue": "0"}, 200, ("returned", "relvane: notifications for trigger 13570 (event 99, value 0)"), ""),
    ("503 with relvane's reason", {}, (503, "notification not confirmed: no answer from snmpd\n"),
     ("thrown", "relvane: HTTP status 503 for trigger 13570 (event 99, value 1): notification not confirmed"), ""),
    ("no URL", {"URL": ""}, 200, ("thrown", "relvane: the URL parameter must be"), None),
    ("URL without scheme", {"URL": "192.0.2.10:3000/trap"}, 200, ("thrown", "relvane: the URL parameter must be"), None),
    ("macro left unresolved", {"TriggerID": "{TRIGGER.ID}"}, 200, ("thrown", "relvane: no trigger id"), None),
    ("empty trigger id", {"TriggerID": ""}, 200, ("thrown", "relvane: no trigger id"), None),
]


def webhook(script):
    node = shutil.which("node") or shutil.which("nodejs")
    if node is None:
        check(False, "node missing (scripts/setup-deps installs nodejs)")
        return
    cases = []
    for _, change, status, _, _ in CASES:
        c = {"params": dict(BASE, **change)}
        if isinstance(status, tuple):
            c["status"], c["body"] = status
        elif isinstance(status, int):
            c["status"] = status
        else:
            c["transport_error"] = status
        cases.append(c)
    r = subprocess.run([node, os.path.join(HERE, "run_webhook.js")], input=json.dumps(
        {"script": script, "cases": cases}), capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        check(False, "node failed: %s" % r.stderr)
        return
    for (name, change, _, (kind, text), auth), got in zip(CASES, json.loads(r.stdout)):
        params = dict(BASE, **change)
        check(kind in got and str(got[kind]).startswith(text), "%s: got %r, want %s starting %r" % (
            name, {k: got.get(k) for k in ("returned", "thrown")}, kind, text))
        if kind == "thrown":
            # Zabbix shows a thrown string as the alert's error; an Error object would read "Error: ...".
            check(got.get("thrownType") == "string", "%s: thrown as %s, want a string" % (name, got.get("thrownType")))
            check(any(level == 3 and text in msg for level, msg in got["seen"]["logs"]),
                  "%s: the failure is not in Zabbix's log: %r" % (name, got["seen"]["logs"]))
        reqs = got["seen"]["requests"]
        if auth is None:
            check(reqs == [], "%s: made requests %r" % (name, reqs))
            continue
        if not check(len(reqs) == 1, "%s: %d requests, want 1" % (name, len(reqs))):
            continue
        req = reqs[0]
        check(req["method"] == "POST" and req["url"] == params["URL"] and req["data"].split("&value=")[0] ==
              "triggerid=13570&eventid=99",
              "%s: request %r, want a form POST of triggerid=13570&eventid=99 to the URL" % (name, req))
        check("Content-Type: application/x-www-form-urlencoded" in req["headers"],
              "%s: headers %r lack the form content type" % (name, req["headers"]))
        bearer = [h for h in req["headers"] if h.lower().startswith("authorization:")]
        check(bearer == (["Authorization: " + auth] if auth else []),
              "%s: Authorization headers %r, want %r" % (name, bearer, auth))


# What the webhook posts for the event macros as Zabbix expands them (or
# leaves them: {EVENT.RECOVERY.ID} outside a recovery).
BODIES = [
    ("problem", {"RecoveryEventID": "{EVENT.RECOVERY.ID}", "EventUpdate": "0"}, "triggerid=13570&eventid=99"),
    ("recovery", {"RecoveryEventID": "100", "EventValue": "0", "EventUpdate": "0"},
     "triggerid=13570&eventid=99&recoveryeventid=100"),
    ("update", {"RecoveryEventID": "{EVENT.RECOVERY.ID}", "EventUpdate": "1"}, "triggerid=13570&eventid=99&update=1"),
    ("no event id", {"EventID": "{EVENT.ID}", "RecoveryEventID": "100", "EventUpdate": "1"}, "triggerid=13570"),
    ("recovery id in a problem", {"RecoveryEventID": "100", "EventValue": "1"}, "triggerid=13570&eventid=99"),
]


def bodies(script):
    node = shutil.which("node") or shutil.which("nodejs")
    if node is None:
        return
    cases = [{"params": dict(BASE, **change), "status": 200} for _, change, _ in BODIES]
    r = subprocess.run([node, os.path.join(HERE, "run_webhook.js")], input=json.dumps(
        {"script": script, "cases": cases}), capture_output=True, text=True, timeout=60)
    if not check(r.returncode == 0, "node failed: %s" % r.stderr):
        return
    for (name, _, want), got in zip(BODIES, json.loads(r.stdout)):
        reqs = got["seen"]["requests"]
        check(len(reqs) == 1 and reqs[0]["data"].split("&value=")[0] == want, "%s: posted %r, want %r" % (
            name, [q.get("data") for q in reqs], want))
    # The event's facts, for relvane to use when Zabbix's API does not answer.
    cases = [("problem facts", {"EventDate": "2027.01.04", "EventTime": "02:03:04", "EventNSeverity": "4",
                                "EventAck": "No", "TriggerName": "Disk full on db01", "Host1": "db01",
                                "TriggerExpression": "last(/db01/vfs)>90"},
              {"value": "1", "severity": "4", "acknowledged": "No", "name": "Disk full on db01", "hosts": "db01",
               "expression": "last(/db01/vfs)>90"}),
             ("recovery facts: the recovery's time", {"EventValue": "0", "RecoveryEventID": "100",
                                                      "EventDate": "2027.01.04", "EventTime": "02:03:04",
                                                      "RecoveryDate": "2027.01.04", "RecoveryTime": "02:03:05",
                                                      "EventNSeverity": "4", "EventAck": "Yes",
                                                      "TriggerName": "{TRIGGER.NAME}"},
              {"value": "0", "acknowledged": "Yes", "name": ""}),
             # Zabbix leaves an index past the trigger's functions unresolved
             # or "*UNKNOWN*"; a host of two functions comes once.
             ("every host, each once", {"EventDate": "2027.01.04", "EventTime": "02:03:04", "EventNSeverity": "4",
                                        "EventAck": "No", "Host1": "db01", "Host2": " web01 ", "Host3": "db01",
                                        "Host4": "*UNKNOWN*", "Host5": "{HOST.HOST5}", "Host9": "sw-9"},
              {"hosts": "db01,web01,sw-9"}),
             ("no host resolved", {"EventDate": "2027.01.04", "EventTime": "02:03:04", "EventNSeverity": "4",
                                   "EventAck": "No", "Host1": "{HOST.HOST1}", "Host2": "*UNKNOWN*"},
              {"hosts": ""}),
             ("malformed time: no facts", {"EventDate": "{EVENT.DATE}", "EventTime": "02:03:04",
                                           "EventNSeverity": "4", "EventAck": "No"}, None)]
    runs = [{"params": dict(BASE, **change), "status": 200} for _, change, _ in cases]
    r = subprocess.run([node, os.path.join(HERE, "run_webhook.js")], input=json.dumps(
        {"script": script, "cases": runs}), capture_output=True, text=True, timeout=60,
        env=dict(os.environ, TZ="UTC"))
    if not check(r.returncode == 0, "node failed: %s" % r.stderr):
        return
    for (name, _, want), got in zip(cases, json.loads(r.stdout)):
        data = got["seen"]["requests"][0]["data"]
        fields = {k: v[0] for k, v in urllib.parse.parse_qs(data, keep_blank_values=True).items()}
        if want is None:
            check("value" not in fields, "%s: posted %r" % (name, data))
            continue
        for k, v in want.items():
            check(fields.get(k) == v, "%s: %s is %r, want %r (%s)" % (name, k, fields.get(k), v, data))
        # 2027-01-04 02:03:04 UTC, and the recovery a second later
        clock = "1799028184" if fields.get("value") == "1" else "1799028185"
        check(fields.get("clock") == clock, "%s: clock %r, want %s (%s)" % (name, fields.get("clock"), clock, data))


def main():
    src = sys.argv[1]
    script, _ = media_type(src)
    action(src)
    webhook(script)
    bodies(script)
    print("zabbix media type: %s" % ("%d checks failed" % len(failures) if failures else "all checks passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
