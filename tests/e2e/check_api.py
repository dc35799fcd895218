#!/usr/bin/python3
"""Proves the seeded data through the very calls the daemon makes, with the
daemon's exact parameters, against the private Zabbix of zabbix_up.

Usage: check_api.py [--env ENVFILE] [--seed FILE] [--record DIR]

--seed is the expectations file of seed.py (test set). --record writes the
request and the exact answer body of every call into DIR (for the fake
server's author); without it nothing is written. Exits 1 on any mismatch.
"""

import argparse
import json
import os
import sys
import time
from collections import OrderedDict

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zbx  # noqa: E402
from seed import ACK_MODES, Seeder  # noqa: E402

ACK_MEMBER = {"acknowledged": "withAcknowledgedEvents",
              "unacknowledged": "withUnacknowledgedEvents",
              "lastunacknowledged": "withLastEventUnacknowledged"}


# -- the daemon's parameters, members in the order it writes them -----------
def oid_suffix_params():
    return OrderedDict([("expandDescription", True), ("expandExpression", True),
                        ("selectTags", "extend"), ("selectHosts", ["hostid", "host"]),
                        ("tags", [OrderedDict([("Value", ""), ("tag", "OIDSuffix")])])])


def problem_params(hide_ack):
    p = OrderedDict([("expandDescription", True), ("expandExpression", True)])
    if hide_ack:
        p["withLastEventUnacknowledged"] = True
    p["selectTags"] = "extend"
    p["selectHosts"] = ["hostid", "host"]
    p["filter"] = {"value": 1}
    return p


def hostgroup_trigger_params(count_unknown, ack, group):
    p = OrderedDict([("active", True), ("only_true", True), ("skipDependent", True)])
    member = ACK_MEMBER.get(ack)
    for m in ("withLastEventUnacknowledged", "withAcknowledgedEvents", "withUnacknowledgedEvents"):
        if m == member:
            p[m] = True
    if group:
        p["group"] = group
    p["selectGroups"] = ["groupid", "name"]
    if not count_unknown:
        p["filter"] = {"state": 0}
    return p


def trigger_by_id_params(triggerid, hide_ack):
    p = OrderedDict([("expandDescription", True), ("expandExpression", True)])
    if hide_ack:
        p["withLastEventUnacknowledged"] = True
    p["limit"] = 1
    p["selectTags"] = "extend"
    p["selectHosts"] = ["host"]
    p["triggerids"] = [triggerid]
    return p


def hostgroup_params(names):
    return OrderedDict([("output", ["groupid", "name"]),
                        ("filter", {"name": names if names else None})])


class Checker:
    def __init__(self, api, record_dir):
        self.api = api
        self.record_dir = record_dir
        self.failures = []
        self.checks = 0
        self.recorded = 0
        self.index = OrderedDict()
        self.notes = []

    def check(self, cond, what):
        self.checks += 1
        if not cond:
            self.failures.append(what)
            print("FAIL: %s" % what, file=sys.stderr)
        return cond

    def call(self, name, method, params=None, auth=True, record=True):
        """One call; records request and exact answer body when asked.
        Returns the decoded answer (with "result" or "error")."""
        req, text, ans = self.api.raw(method, params, auth)
        if self.record_dir and record:
            self.recorded += 1
            self.index[name] = OrderedDict([("method", method), ("http_status", self.api.last_status),
                                            ("outcome", "error" if "error" in ans else "result")])
            base = os.path.join(self.record_dir, name)
            with open(base + ".request.json", "w", encoding="utf-8") as f:
                json.dump(req, f, indent=1)
                f.write("\n")
            with open(base + ".response.json", "w", encoding="utf-8") as f:
                f.write(text)
        return ans

    def result(self, name, method, params=None, auth=True, record=True):
        ans = self.call(name, method, params, auth, record)
        if not self.check("error" not in ans, "%s: error answer %s" % (name, ans.get("error"))):
            return None
        return ans.get("result")


def is_quoted_int(v):
    return isinstance(v, str) and v.lstrip("-").isdigit()


def check_trigger_record(c, name, got, want, hosts_members):
    """Compares one trigger of an expanded query with the seeded one."""
    tid = want["triggerid"]
    for field in ("value", "priority", "state", "status", "lastchange"):
        c.check(is_quoted_int(got.get(field)),
                "%s %s: %r is not a quoted integer" % (name, field, got.get(field)))
    c.check(got.get("description") == want["description_expanded"],
            "%s %s description %r, want %r" % (name, tid, got.get("description"),
                                                want["description_expanded"]))
    c.check(got.get("expression") == want["expression_expanded"],
            "%s %s expression %r, want %r" % (name, tid, got.get("expression"),
                                               want["expression_expanded"]))
    for field, key in (("value", "value"), ("priority", "priority"), ("state", "state"),
                       ("status", "status"), ("lastchange", "lastchange")):
        c.check(str(want[key]) == got.get(field),
                "%s %s %s %r, want %r" % (name, tid, field, got.get(field), str(want[key])))
    c.check(sorted(got.get("tags", []), key=json.dumps) == sorted(want["tags"], key=json.dumps),
            "%s %s tags %r, want %r" % (name, tid, got.get("tags"), want["tags"]))
    want_hosts = [{k: h[k] for k in hosts_members} for h in want["hosts"]]
    got_hosts = got.get("hosts", [])
    c.check(sorted(got_hosts, key=json.dumps) == sorted(want_hosts, key=json.dumps),
            "%s %s hosts %r, want %r" % (name, tid, got_hosts, want_hosts))
    c.check("groups" not in got, "%s %s carries groups it did not ask for" % (name, tid))


def run(c, exp, env):
    trig = exp["triggers"]
    by_id = {t["triggerid"]: (k, t) for k, t in trig.items()}

    # apiinfo.version: no auth in any form
    ans = c.call("apiinfo_version", "apiinfo.version", [], auth=False)
    c.check(ans.get("result") == exp["zabbix_version"] == env["ZBX_VERSION"],
            "apiinfo.version %r, want %r" % (ans.get("result"), exp["zabbix_version"]))
    # apiinfo.version refuses a token in the body
    c.api.login(env["ZBX_USER"], env["ZBX_PASSWORD"])
    ans = c.call("apiinfo_version_with_auth", "apiinfo.version", [], auth=True)
    c.check("error" in ans, "apiinfo.version with \"auth\" was accepted")

    # user.login, 6.0 style
    c.api.token = None
    token = c.result("user_login", "user.login",
                     OrderedDict([("password", env["ZBX_PASSWORD"]), ("username", env["ZBX_USER"])]),
                     auth=False)
    c.check(isinstance(token, str) and len(token) == 32, "user.login token %r" % token)
    c.api.token = token
    ans = c.call("user_login_old_user_key", "user.login",
                 OrderedDict([("password", env["ZBX_PASSWORD"]), ("user", env["ZBX_USER"])]), auth=False)
    c.notes.append("user.login with the pre-6.0 key \"user\": %s" % (
        "error %s" % ans["error"] if "error" in ans else "accepted (deprecated, still served)"))
    ans = c.call("user_login_wrong_password", "user.login",
                 OrderedDict([("password", "wrong"), ("username", env["ZBX_USER"])]), auth=False)
    c.check("error" in ans, "user.login with a wrong password was accepted")

    # GetOIDSuffixTriggers
    res = c.result("trigger_get_oidsuffix", "trigger.get", oid_suffix_params()) or []
    want = {t["triggerid"] for t in trig.values() if t["oid_suffix"] is not None}
    got = {r["triggerid"] for r in res}
    c.check(got == want, "OIDSuffix triggers %s, want %s" % (sorted(got), sorted(want)))
    for r in res:
        if r["triggerid"] in by_id:
            check_trigger_record(c, "oidsuffix", r, by_id[r["triggerid"]][1], ("hostid", "host"))

    # GetProblemTriggers, with and without hiding acknowledged ones
    for hide in (False, True):
        name = "trigger_get_problems" + ("_hide_ack" if hide else "")
        res = c.result(name, "trigger.get", problem_params(hide)) or []
        want = {t["triggerid"] for t in trig.values() if t["value"] == 1 and (
            not hide or (t["problem_events"] and t["problem_events"][-1]["acknowledged"] == "0"))}
        got = {r["triggerid"] for r in res}
        c.check(got == want, "%s: %s, want %s" % (name, sorted(got), sorted(want)))
        for r in res:
            if r["triggerid"] in by_id:
                check_trigger_record(c, name, r, by_id[r["triggerid"]][1], ("hostid", "host"))

    # A false flag is no absent flag: the server tests members for presence.
    p = problem_params(False)
    p["withLastEventUnacknowledged"] = False
    res = c.result("trigger_get_problems_flag_false", "trigger.get", p) or []
    hidden = {r["triggerid"] for r in res}
    c.check(hidden == {t["triggerid"] for t in trig.values() if t["value"] == 1 and
                       t["problem_events"][-1]["acknowledged"] == "0"},
            "withLastEventUnacknowledged=false did not act like true")

    # GetHostGroupTriggers for every group, count-unknown flag and ack status
    now = int(time.time())
    for group, g in exp["hostgroups"].items():
        for cu in (False, True):
            for ack in ACK_MODES:
                name = "trigger_get_hostgroup_%s_%s_%s" % (
                    group.lower().replace(" ", "_"), "unknown" if cu else "known", ack)
                record = group == "RZ Linux servers" or (ack == "all" and not cu)
                res = c.result(name, "trigger.get", hostgroup_trigger_params(cu, ack, group),
                               record=record) or []
                want = {trig[k]["triggerid"] for k in Seeder.hostgroup_triggers(exp, group, cu, ack, now)}
                got = {r["triggerid"] for r in res}
                c.check(got == want, "%s: %s, want %s" % (
                    name, sorted(by_id.get(t, (t,))[0] for t in got),
                    sorted(by_id.get(t, (t,))[0] for t in want)))
                counts = [0] * 6
                for r in res:
                    c.check("tags" not in r and "hosts" not in r,
                            "%s: %s carries tags or hosts" % (name, r["triggerid"]))
                    gids = [x["groupid"] for x in r.get("groups", [])]
                    if g["groupid"] in gids and r["value"] == "1":
                        counts[int(r["priority"])] += 1
                    if r["triggerid"] in by_id:
                        t = by_id[r["triggerid"]][1]
                        want_g = sorted(exp_groupids(exp, t["hostgroups"]))
                        c.check(sorted(gids) == want_g, "%s: %s groups %s, want %s" % (
                            name, r["triggerid"], sorted(gids), want_g))
                want_counts = g["counts"]["true" if cu else "false"][ack]
                c.check(counts == want_counts, "%s: counts %s, want %s" % (name, counts, want_counts))

    # an empty group name leaves "group" out: every problem trigger of every group
    res = c.result("trigger_get_hostgroup_no_group", "trigger.get",
                   hostgroup_trigger_params(False, "all", ""), record=False) or []
    c.check(len(res) >= 1, "host-group query without a group returned nothing")

    # GetTriggerByID for every seeded trigger, both flags, and an unknown id
    for key, t in sorted(trig.items()):
        for hide in (False, True):
            name = "trigger_get_by_id_%s%s" % (key, "_hide_ack" if hide else "")
            record = key in ("avg_007", "warn_acked", "never", "unknown", "two_hosts")
            res = c.result(name, "trigger.get", trigger_by_id_params(t["triggerid"], hide),
                           record=record)
            if res is None:
                continue
            visible = not hide or (t["problem_events"] and t["problem_events"][-1]["acknowledged"] == "0")
            c.check(len(res) == (1 if visible else 0), "%s: %d triggers, want %d" % (
                name, len(res), 1 if visible else 0))
            if res:
                check_trigger_record(c, name, res[0], t, ("hostid", "host"))
    res = c.result("trigger_get_by_id_unknown_id", "trigger.get", trigger_by_id_params("999999", False))
    c.check(res == [], "unknown trigger id gave %r" % res)

    # GetHostgroups
    # the configured names, one of them unknown to Zabbix: silently dropped
    names = [g["name"] for g in exp["daemon_config"]["SNMP"]["Hostgroups"]["Groups"]]
    res = c.result("hostgroup_get", "hostgroup.get", hostgroup_params(names)) or []
    got = {r["name"]: r["groupid"] for r in res}
    want = {n: g["groupid"] for n, g in exp["hostgroups"].items() if n in names}
    c.check(len(want) < len(names), "the configured host groups should include one unknown to Zabbix")
    c.check(got == want, "hostgroup.get %s, want %s" % (got, want))
    c.check(all(set(r) == {"groupid", "name"} for r in res), "hostgroup.get members %s" % res)
    res = c.result("hostgroup_get_null_names", "hostgroup.get", hostgroup_params([])) or []
    c.check(set(want) < {r["name"] for r in res} and len(res) > len(want),
            "hostgroup.get with name null did not return every group")

    # Ended session: the error that makes the daemon log in again
    c.result("user_logout", "user.logout", [])
    ans = c.call("trigger_get_after_logout", "trigger.get", trigger_by_id_params(trig["never"]["triggerid"], False))
    err = ans.get("error", {})
    c.check(err.get("code") == -32602 and "re-login" in err.get("data", ""),
            "after user.logout: %r" % ans)
    c.api.token = "0" * 32
    ans = c.call("trigger_get_unknown_token", "trigger.get", trigger_by_id_params(trig["never"]["triggerid"], False))
    err = ans.get("error", {})
    c.check(err.get("code") == -32602 and "re-login" in err.get("data", ""),
            "with a never issued token: %r" % ans)
    c.api.token = None
    ans = c.call("trigger_get_without_auth", "trigger.get", trigger_by_id_params(trig["never"]["triggerid"], False),
                 auth=False)
    c.check("error" in ans, "trigger.get without auth was accepted: %r" % ans)
    c.api.login(env["ZBX_USER"], env["ZBX_PASSWORD"])
    res = c.result("trigger_get_after_relogin", "trigger.get",
                   trigger_by_id_params(trig["never"]["triggerid"], False), record=False)
    c.check(res is not None and len(res) == 1, "trigger.get after a new login failed")


def version_at_least(version, major, minor):
    parts = [int(x) for x in version.split(".")[:2]]
    return parts >= [major, minor]


def check_api_tokens(c, exp, env):
    """The seed's API tokens, as the daemon sends them: in "auth" below 6.4,
    in the Bearer header from 6.4; the refusals the daemon logs."""
    tokens = exp.get("api_tokens")
    if not c.check(tokens, "the seed made no API tokens"):
        return
    bearer = version_at_least(env["ZBX_VERSION"], 6, 4)
    params = trigger_by_id_params(exp["triggers"]["never"]["triggerid"], False)
    want = {"active": None, "disabled": (-32602, "Not authorized."), "expired": (-32500, "API token expired.")}
    saved = c.api.token
    for kind, error in want.items():
        c.api.token, c.api.bearer = (None, tokens[kind]) if bearer else (tokens[kind], None)
        ans = c.call("trigger_get_api_token_%s" % kind, "trigger.get", params)
        if error is None:
            c.check(len(ans.get("result") or []) == 1, "trigger.get with the API token: %r" % ans)
        else:
            err = ans.get("error", {})
            c.check((err.get("code"), err.get("data")) == error,
                    "trigger.get with the %s API token: %r, want %r" % (kind, ans, error))
    # The version query carries no token in any form.
    c.api.token, c.api.bearer = None, tokens["active"]
    ans = c.call("apiinfo_version_with_bearer", "apiinfo.version", [])
    c.notes.append("apiinfo.version with a Bearer API token: %s" % (
        "error %s" % ans["error"] if "error" in ans else "accepted"))
    c.api.token, c.api.bearer = saved, None


def exp_groupids(exp, names):
    return [exp["hostgroups"][n]["groupid"] for n in names]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--env", default=zbx.default_env_path())
    ap.add_argument("--seed", help="seed.py's expectations file (default: beside ENVFILE)")
    ap.add_argument("--record", metavar="DIR", help="write every call and its exact answer here")
    args = ap.parse_args()
    env = zbx.load_env(args.env)
    seed = args.seed or os.path.join(os.path.dirname(os.path.abspath(args.env)),
                                     "relvane-e2e-seed-test.json")
    with open(seed, encoding="utf-8") as f:
        exp = json.load(f)
    if args.record:
        os.makedirs(args.record, exist_ok=True)
    c = Checker(zbx.Api(env["ZBX_API_URL"]), args.record)
    started = time.monotonic()
    run(c, exp, env)
    check_api_tokens(c, exp, env)
    if args.record:
        with open(os.path.join(args.record, "index.json"), "w", encoding="utf-8") as f:
            json.dump(c.index, f, indent=1)
            f.write("\n")
    for n in c.notes:
        print("check_api: note: %s" % n, file=sys.stderr)
    print("check_api: %d checks, %d failed, %.1fs%s" % (
        c.checks, len(c.failures), time.monotonic() - started,
        "; %d calls recorded in %s" % (c.recorded, args.record) if args.record else ""),
        file=sys.stderr)
    sys.exit(1 if c.failures else 0)


if __name__ == "__main__":
    main()
