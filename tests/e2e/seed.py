#!/usr/bin/python3
"""Seeds the private Zabbix of zabbix_up through its API and writes what was
seeded, with the state Zabbix must now report, to a JSON file.

Usage: seed.py [--env ENVFILE] [--demo] [--out FILE]

The test data set (default) covers what the daemon must read right: host
groups, hosts, trapper items and triggers with OIDSuffix/OIDGroup tags,
severities 0-5, acknowledged problems, a trigger in unknown state, a disabled
one, a dependent one, triggers with two hosts and without tags. --demo seeds a
small friendly set for the README's run command instead.

Values reach the triggers through zabbix_server's trapper (the sender
protocol); every step waits until trigger.get shows what the step must have
caused, so the file written describes the live state.
"""

import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zbx  # noqa: E402

# A trigger's story is a list of steps, one per phase; all triggers take
# their step of a phase together, then the phase waits for its effect.
#   None   nothing
#   1 / 0  push a problem / OK value to the trigger's item(s)
#   "bad"  push a text the numeric item refuses: the item becomes
#          unsupported and the trigger's state unknown (its value stays)
#   "ack"  acknowledge the trigger's last problem event
T = dict  # one trigger

TEST_SET = {
    # What the daemon's configuration for this set defines: its OID groups
    # (name -> base OID) and its host groups (name -> OID suffix), one of
    # them unknown to Zabbix.
    "oid_groups": {"network": "1.3.6.1.4.1.3043.7.56"},
    "hostgroup_suffixes": {"RZ Linux servers": "1", "RZ Databases": "2", "RZ Network": "3",
                           "RZ Empty": "4", "RZ Not in Zabbix": "5"},
    "groups": ["RZ Linux servers", "RZ Databases", "RZ Network", "RZ Empty"],
    "hosts": {
        "rz-web-01": ["RZ Linux servers"],
        "rz-db-01": ["RZ Linux servers", "RZ Databases"],
        "rz-sw-01": ["RZ Network"],
    },
    "triggers": [
        T(key="never", hosts=["rz-web-01"], priority=0,
          description="Never changed on {HOST.NAME}",
          tags=[("OIDSuffix", "10")], story=[]),
        T(key="info", hosts=["rz-web-01"], priority=1,
          description="Information problem",
          tags=[("OIDSuffix", "11"), ("OIDGroup", "nowhere")], story=[1]),
        T(key="warn_acked", hosts=["rz-db-01"], priority=2,
          description="Warning problem, acknowledged",
          tags=[("OIDSuffix", "12")], story=[1, None, None, "ack"]),
        T(key="avg_007", hosts=["rz-db-01"], priority=3,
          description="Average problem on {HOST.NAME}",
          tags=[("OIDSuffix", "007")], story=[1]),
        T(key="high_net", hosts=["rz-sw-01"], priority=4,
          description="High problem in the network group",
          tags=[("OIDSuffix", "14"), ("OIDGroup", "network")], story=[None, 1]),
        T(key="disaster_resolved", hosts=["rz-sw-01"], priority=5,
          description="Disaster that was resolved",
          tags=[("OIDSuffix", "15"), ("OIDGroup", "network")], story=[1, 0]),
        T(key="disaster", hosts=["rz-web-01"], priority=5,
          description="Disaster problem",
          tags=[("OIDSuffix", "16")], story=[1]),
        T(key="unknown", hosts=["rz-web-01"], priority=4,
          description="Problem whose item became unsupported",
          tags=[("OIDSuffix", "17")], story=[1, "bad"]),
        T(key="disabled", hosts=["rz-db-01"], priority=3,
          description="Disabled trigger", status=1,
          tags=[("OIDSuffix", "18")], story=[1]),
        # In problem before its master fires: afterwards skipDependent hides it.
        T(key="dependent", hosts=["rz-sw-01"], priority=2,
          description="Problem depending on the high network problem",
          tags=[("OIDSuffix", "19")], depends="high_net", story=[1]),
        T(key="untagged", hosts=["rz-db-01"], priority=1,
          description="Problem without tags", tags=[], story=[1]),
        # An unacknowledged old problem event, then an acknowledged new one:
        # separates the three acknowledgement filters.
        T(key="reacked", hosts=["rz-web-01"], priority=3,
          description="Problem again, last event acknowledged",
          tags=[("OIDSuffix", "20")], story=[1, 0, 1, "ack"]),
        T(key="two_hosts", hosts=["rz-web-01", "rz-db-01"], priority=2,
          description="Problem on {HOST.NAME1} or {HOST.NAME2}",
          tags=[("OIDSuffix", "21")], story=[None, 1]),
        T(key="bad_suffix", hosts=["rz-web-01"], priority=0,
          description="Trigger with a suffix that is no number",
          tags=[("OIDSuffix", "abc")], story=[0]),
        T(key="two_groups", hosts=["rz-sw-01"], priority=1,
          description="Trigger with two OID groups, the first unconfigured",
          tags=[("OIDSuffix", "22"), ("OIDGroup", "network"), ("OIDGroup", "apps")],
          story=[]),
    ],
}

DEMO_SET = {
    "oid_groups": {},
    "hostgroup_suffixes": {"Demo web servers": "1", "Demo databases": "2"},
    "groups": ["Demo web servers", "Demo databases"],
    "hosts": {
        "demo-web-1": ["Demo web servers"],
        "demo-web-2": ["Demo web servers"],
        "demo-db-1": ["Demo databases"],
    },
    "triggers": [
        T(key="web1_http", hosts=["demo-web-1"], priority=4,
          description="HTTP service is down on {HOST.NAME}",
          tags=[("OIDSuffix", "1")], story=[1]),
        T(key="web1_load", hosts=["demo-web-1"], priority=2,
          description="High load on {HOST.NAME}",
          tags=[("OIDSuffix", "2")], story=[0]),
        T(key="web2_http", hosts=["demo-web-2"], priority=4,
          description="HTTP service is down on {HOST.NAME}",
          tags=[("OIDSuffix", "3")], story=[0]),
        T(key="web2_disk", hosts=["demo-web-2"], priority=3,
          description="Free disk space is low on {HOST.NAME}",
          tags=[("OIDSuffix", "4")], story=[1, "ack"]),
        T(key="db1_repl", hosts=["demo-db-1"], priority=5,
          description="Replication stopped on {HOST.NAME}",
          tags=[("OIDSuffix", "5")], story=[1]),
        T(key="db1_conn", hosts=["demo-db-1"], priority=1,
          description="Many connections on {HOST.NAME}",
          tags=[("OIDSuffix", "6")], story=[0]),
    ],
}

ACK_MODES = ["all", "acknowledged", "unacknowledged", "lastunacknowledged"]


def item_key(trigger_key):
    return "rz.value[%s]" % trigger_key


def expression(t):
    parts = ["last(/%s/%s)>=1" % (h, item_key(t["key"])) for h in t["hosts"]]
    return " or ".join(parts)


def expand_description(t):
    d = t["description"]
    for i, h in enumerate(t["hosts"], 1):
        d = d.replace("{HOST.NAME%d}" % i, h).replace("{HOST.HOST%d}" % i, h)
    return d.replace("{HOST.NAME}", t["hosts"][0]).replace("{HOST.HOST}", t["hosts"][0])


class Seeder:
    def __init__(self, api, trapper_port, model, log):
        self.api = api
        self.port = trapper_port
        self.model = model
        self.log = log
        self.groupids = {}
        self.hostids = {}
        self.tids = {}
        self.by_key = {t["key"]: t for t in model["triggers"]}
        # simulated state per trigger key
        self.value = {}
        self.state = {}
        self.events = {}  # key -> [{"eventid", "acknowledged"}]

    # -- objects -------------------------------------------------------------
    def clear_previous(self):
        """Removes what an earlier seed of this set left, so seeding twice works."""
        hosts = self.api.call("host.get", {"output": ["hostid"],
                                           "filter": {"host": list(self.model["hosts"])}})
        if hosts:
            self.api.call("host.delete", [h["hostid"] for h in hosts])
        groups = self.api.call("hostgroup.get", {"output": ["groupid"],
                                                 "filter": {"name": self.model["groups"]}})
        if groups:
            self.api.call("hostgroup.delete", [g["groupid"] for g in groups])

    def quiet_default_host(self):
        """The stock "Zabbix server" host polls an agent that is not there and
        would raise problems of its own after a few minutes."""
        hosts = self.api.call("host.get", {"output": ["hostid", "status"],
                                           "filter": {"host": ["Zabbix server"]}})
        for h in hosts:
            if h["status"] != "1":
                self.api.call("host.update", {"hostid": h["hostid"], "status": 1})

    def create_objects(self):
        for name in self.model["groups"]:
            self.groupids[name] = self.api.call("hostgroup.create", {"name": name})["groupids"][0]
        for host, groups in self.model["hosts"].items():
            self.hostids[host] = self.api.call("host.create", {
                "host": host,
                "groups": [{"groupid": self.groupids[g]} for g in groups],
            })["hostids"][0]
        items = []
        for t in self.model["triggers"]:
            for h in t["hosts"]:
                items.append({"hostid": self.hostids[h], "name": "Value of %s" % t["key"],
                              "key_": item_key(t["key"]), "type": 2, "value_type": 3})
        self.api.call("item.create", items)
        # Masters first, so that dependencies can name them.
        pending = list(self.model["triggers"])
        while pending:
            t = next(t for t in pending if not t.get("depends") or t["depends"] in self.tids)
            pending.remove(t)
            params = {"description": t["description"], "expression": expression(t),
                      "priority": t["priority"], "status": t.get("status", 0),
                      "tags": [{"tag": k, "value": v} for k, v in t["tags"]]}
            if t.get("depends"):
                params["dependencies"] = [{"triggerid": self.tids[t["depends"]]}]
            self.tids[t["key"]] = self.api.call("trigger.create", params)["triggerids"][0]
            self.value[t["key"]] = 0
            self.state[t["key"]] = 0
            self.events[t["key"]] = []
        self.await_config_sync()

    def await_config_sync(self):
        """zabbix_server reads new objects into its configuration cache every
        CacheUpdateFrequency seconds, possibly between the creation of an item
        and that of its trigger: a value pushed too early reaches the item but
        no trigger. A sentinel trigger created last turns to problem only once
        a sync holds it and so everything created before it; then it goes."""
        host = next(iter(self.model["hosts"]))
        key = "rz.seed.sync"
        itemid = self.api.call("item.create", {"hostid": self.hostids[host], "name": "Seed sync",
                                               "key_": key, "type": 2, "value_type": 3})["itemids"][0]
        tid = self.api.call("trigger.create", {"description": "Seed sync", "priority": 0,
                                               "expression": "last(/%s/%s)>=1" % (host, key)})["triggerids"][0]

        def synced():
            processed, _ = zbx.sender_counts(zbx.send_values(self.port, [(host, key, "1")]))
            if not processed:
                return False
            return zbx.wait_until_or_none(
                lambda: self.api.call("trigger.get", {"triggerids": [tid],
                                                      "output": ["value"]})[0]["value"] == "1",
                timeout=3)

        zbx.wait_until("zabbix_server's configuration cache to hold the new objects", synced,
                       timeout=60, interval=0.5)
        self.api.call("trigger.delete", [tid])
        self.api.call("item.delete", [itemid])

    # -- values --------------------------------------------------------------
    def push(self, values):
        """Sends (host, key, value) triples; the server's configuration cache
        learns new items within CacheUpdateFrequency, until then it refuses
        them, so unrefused sending is retried whole."""
        if not values:
            return

        def attempt():
            processed, failed = zbx.sender_counts(zbx.send_values(self.port, values))
            if failed == 0 and processed == len(values):
                return True
            if processed != 0:  # part got through: a retry would push it twice
                raise RuntimeError("trapper took %d of %d values" % (processed, len(values)))
            return False

        zbx.wait_until("zabbix_server to accept %d values" % len(values), attempt,
                       timeout=60, interval=1.0)

    def current(self):
        res = self.api.call("trigger.get", {"triggerids": list(self.tids.values()),
                                            "output": ["triggerid", "value", "state", "lastchange"]})
        return {r["triggerid"]: r for r in res}

    def settled(self):
        cur = self.current()
        self.unsettled = []
        for key, tid in self.tids.items():
            r = cur.get(tid)
            if r is None or int(r["value"]) != self.value[key] or int(r["state"]) != self.state[key]:
                self.unsettled.append("%s (value %s state %s, want %d %d)" % (
                    key, r and r["value"], r and r["state"], self.value[key], self.state[key]))
        return not self.unsettled

    def last_problem_event(self, tid):
        evs = self.api.call("event.get", {"objectids": [tid], "source": 0, "object": 0, "value": 1,
                                          "output": ["eventid", "acknowledged"],
                                          "sortfield": ["eventid"], "sortorder": "DESC", "limit": 1})
        return evs[0] if evs else None

    def run_stories(self):
        phases = max((len(t["story"]) for t in self.model["triggers"]), default=0)
        for phase in range(phases):
            values, acks = [], []
            before = dict(self.value)
            for t in self.model["triggers"]:
                step = t["story"][phase] if phase < len(t["story"]) else None
                key = t["key"]
                if step is None:
                    continue
                if step == "ack":
                    acks.append(key)
                    continue
                text = "not a number" if step == "bad" else str(step)
                values += [(h, item_key(key), text) for h in t["hosts"]]
                if t.get("status", 0) != 0:
                    continue  # a disabled trigger is not evaluated
                if step == "bad":
                    self.state[key] = 1
                    continue
                master = t.get("depends")
                if master and before[master] == 1:
                    continue  # the server leaves a dependent of a problem alone, both ways
                if self.value[key] != step and step == 1:
                    self.events[key].append({"acknowledged": "0"})
                self.value[key] = step
            self.push(values)
            try:
                zbx.wait_until("the trigger values of phase %d" % (phase + 1), self.settled,
                               timeout=90, interval=0.5)
            except TimeoutError as e:
                raise TimeoutError("%s; unsettled: %s" % (e, ", ".join(self.unsettled))) from None
            for key in acks:
                ev = zbx.wait_until("a problem event of %s" % key,
                                    lambda: self.last_problem_event(self.tids[key]), timeout=30)
                self.api.call("event.acknowledge", {"eventids": [ev["eventid"]], "action": 6,
                                                    "message": "Seen by the e2e seed"})
                self.events[key][-1]["acknowledged"] = "1"
                zbx.wait_until("the acknowledgement of %s" % key,
                               lambda: self.last_problem_event(self.tids[key])["acknowledged"] == "1",
                               timeout=30)
            self.log("phase %d of %d settled" % (phase + 1, phases))

    # -- expectations --------------------------------------------------------
    def expectations(self, version):
        cur = self.current()
        out = {"set": self.model.get("name"), "zabbix_version": version,
               "seeded_at": int(time.time()),
               "oid_groups": self.model["oid_groups"],
               "daemon_config": {"SNMP": {
                   "OIDGroups": [{"name": n, "baseoid": b}
                                 for n, b in sorted(self.model["oid_groups"].items())],
                   "Hostgroups": {"Groups": [{"name": n, "oidsuffix": x} for n, x in
                                             sorted(self.model["hostgroup_suffixes"].items())]}}},
               "hostgroups": {}, "hosts": {}, "triggers": {}}
        for host, groups in self.model["hosts"].items():
            out["hosts"][host] = {"hostid": self.hostids[host], "groups": groups}
        for t in self.model["triggers"]:
            key, tid = t["key"], self.tids[t["key"]]
            tags = [{"tag": k, "value": v} for k, v in t["tags"]]
            suffix = None
            groups = []
            for k, v in t["tags"]:
                if k == "OIDSuffix":
                    suffix = v
                elif k == "OIDGroup":
                    groups.append(v)
            chosen = sorted(groups)[0] if groups else None
            evs = self.api.call("event.get", {"objectids": [tid], "source": 0, "object": 0,
                                              "value": 1, "output": ["eventid", "acknowledged"],
                                              "sortfield": ["eventid"], "sortorder": "ASC"})
            out["triggers"][key] = {
                "triggerid": tid,
                "description": t["description"],
                "description_expanded": expand_description(t),
                "expression_expanded": expression(t),
                "hosts": [{"hostid": self.hostids[h], "host": h} for h in t["hosts"]],
                "hostgroups": sorted({g for h in t["hosts"] for g in self.model["hosts"][h]}),
                "priority": t["priority"],
                "status": t.get("status", 0),
                "value": self.value[key],
                "state": self.state[key],
                "lastchange": int(cur[tid]["lastchange"]),
                "tags": tags,
                "oid_suffix": suffix,
                "oid_group_tags": groups,
                # where the daemon must place it: the first OIDGroup by byte
                # order when configured, else the default subtree
                "oid_group": chosen if chosen in self.model["oid_groups"] else "::default::",
                "depends_on": t.get("depends"),
                "problem_events": [{"eventid": e["eventid"], "acknowledged": e["acknowledged"]}
                                   for e in evs],
            }
        for name in self.model["groups"]:
            out["hostgroups"][name] = {
                "groupid": self.groupids[name],
                "counts": {cu: {ack: self.group_counts(out, name, cu == "true", ack)
                                for ack in ACK_MODES} for cu in ("false", "true")},
            }
        return out

    @staticmethod
    def hostgroup_triggers(exp, group, count_unknown, ack, now):
        """The triggers the host-group query (active, only_true, skipDependent,
        the state filter and one acknowledgement filter) returns for a group,
        as Zabbix 6.0 defines those parameters."""
        trig = exp["triggers"]
        res = []
        for key, t in trig.items():
            if t["status"] != 0 or group not in t["hostgroups"]:
                continue
            recent = t["lastchange"] > now - 300  # ok_period, 5m by default
            if not (t["value"] == 1 or (t["value"] == 0 and recent)):
                continue
            if t["depends_on"] and trig[t["depends_on"]]["value"] == 1:
                continue
            if not count_unknown and t["state"] != 0:
                continue
            evs = t["problem_events"]
            if ack == "acknowledged" and any(e["acknowledged"] == "0" for e in evs):
                continue
            if ack == "unacknowledged" and not any(e["acknowledged"] == "0" for e in evs):
                continue
            if ack == "lastunacknowledged" and (not evs or evs[-1]["acknowledged"] != "0"):
                continue
            res.append(key)
        return sorted(res)

    @classmethod
    def group_counts(cls, exp, group, count_unknown, ack):
        counts = [0] * 6
        for key in cls.hostgroup_triggers(exp, group, count_unknown, ack, exp["seeded_at"]):
            t = exp["triggers"][key]
            if t["value"] == 1:
                counts[t["priority"]] += 1
        return counts


# API tokens of the API user made by the seed: one working, one disabled
# ("Not authorized."), one past its expiry ("API token expired.").
API_TOKENS = {"active": {}, "disabled": {"status": 1}, "expired": {"expires_at": 1}}


def create_api_tokens(api, user):
    """token.create and token.generate as the API user (Admin); tokens of an
    earlier seed are deleted first. Returns {kind: token}."""
    names = {kind: "relvane-e2e %s" % kind for kind in API_TOKENS}
    old = api.call("token.get", {"output": ["tokenid"], "filter": {"name": list(names.values())}})
    if old:
        api.call("token.delete", [t["tokenid"] for t in old])
    userid = api.call("user.get", {"output": ["userid"], "filter": {"username": user}})[0]["userid"]
    ids = {}
    for kind, extra in API_TOKENS.items():
        params = {"name": names[kind], "userid": userid}
        params.update(extra)
        ids[kind] = api.call("token.create", params)["tokenids"][0]
    generated = {g["tokenid"]: g["token"] for g in api.call("token.generate", list(ids.values()))}
    return {kind: generated[tid] for kind, tid in ids.items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--env", default=zbx.default_env_path(), help="zabbix_up's environment file")
    ap.add_argument("--demo", action="store_true", help="seed the small demo set")
    ap.add_argument("--out", help="expectations file (default: seed-<set>.json beside ENVFILE)")
    args = ap.parse_args()

    def log(msg):
        print("seed: %s" % msg, file=sys.stderr, flush=True)

    env = zbx.load_env(args.env)
    model = dict(DEMO_SET if args.demo else TEST_SET)
    model["name"] = "demo" if args.demo else "test"
    out = args.out or os.path.join(os.path.dirname(os.path.abspath(args.env)),
                                   "relvane-e2e-seed-%s.json" % model["name"])

    started = time.monotonic()
    api = zbx.Api(env["ZBX_API_URL"])
    version = api.call("apiinfo.version", auth=False)
    api.login(env["ZBX_USER"], env["ZBX_PASSWORD"])
    seeder = Seeder(api, int(env["ZBX_TRAPPER_PORT"]), model, log)
    seeder.quiet_default_host()
    seeder.clear_previous()
    seeder.create_objects()
    log("created %d groups, %d hosts, %d triggers in %.1fs" % (
        len(seeder.groupids), len(seeder.hostids), len(seeder.tids), time.monotonic() - started))
    seeder.run_stories()
    exp = seeder.expectations(version)
    if not args.demo:
        exp["api_tokens"] = create_api_tokens(api, env["ZBX_USER"])
    tmp = out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(exp, f, indent=1, sort_keys=True)
        f.write("\n")
    os.replace(tmp, out)
    log("seeded the %s set in %.1fs; expectations in %s" % (
        model["name"], time.monotonic() - started, out))
    print(out)


if __name__ == "__main__":
    main()
