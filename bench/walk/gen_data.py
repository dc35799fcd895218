#!/usr/bin/env python3
"""One data set for every source of the walk bench.

Writes into OUT:
  triggers.tsv  the tagged triggers the fake Zabbix serves (bench_zabbix)
  objects.tsv   the objects every other source serves, in walk order:
                "<field>.<suffix>\t<i|s>\t<value>" (OID relative to a base)
  native.conf   snmpd `override` lines for the objects under BASE

The objects are exactly what relvane makes of the triggers: field 1 the
suffix, 2 the trigger id, 3 expression, 4 description, 5 priority, 6 state,
7 status (1 when enabled), 8 value, 9 lastchange, 10 the host names,
11 the trigger id as text, 12 lastchange as Unsigned32.
"""
import argparse
import os

TEXT_FIELDS = {3, 4, 10, 11}
UNSIGNED_FIELDS = {12}


def triggers(rows):
    for i in range(1, rows + 1):
        yield {
            "triggerid": 100000 + i,
            "suffix": i,
            "expression": "last(/host%04d/system.cpu.load[all,avg1])>%d" % (i, i % 9 + 1),
            "description": "Processor load is too high on host%04d (check %d)" % (i, i),
            "priority": i % 6,
            "state": 1 if i % 17 == 0 else 0,
            "status": "1" if i % 11 == 0 else "0",
            "value": 1 if i % 3 == 0 else 0,
            "lastchange": 1700000000 + i * 37,
            "hosts": ["host%04d" % i, "db%04d" % (i % 50)],
        }


def fields(t):
    return {
        1: t["suffix"], 2: t["triggerid"], 3: t["expression"], 4: t["description"],
        5: t["priority"], 6: t["state"], 7: 1 if t["status"] == "0" else 0,
        8: t["value"], 9: t["lastchange"], 10: ",".join(t["hosts"]),
        11: str(t["triggerid"]), 12: t["lastchange"],
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1000)
    ap.add_argument("--native-base", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    ts = list(triggers(a.rows))
    os.makedirs(a.out, exist_ok=True)
    with open(os.path.join(a.out, "triggers.tsv"), "w") as f:
        for t in ts:
            f.write("\t".join(str(x) for x in (
                t["triggerid"], t["suffix"], t["expression"], t["description"], t["priority"],
                t["state"], t["status"], t["value"], t["lastchange"], ",".join(t["hosts"]))) + "\n")
    with open(os.path.join(a.out, "objects.tsv"), "w") as obj, \
         open(os.path.join(a.out, "native.conf"), "w") as nat:
        for field in range(1, 13):
            for t in sorted(ts, key=lambda t: t["suffix"]):
                v = fields(t)[field]
                kind = "s" if field in TEXT_FIELDS else "u" if field in UNSIGNED_FIELDS else "i"
                obj.write("%d.%d\t%s\t%s\n" % (field, t["suffix"], kind, v))
                oid = "%s.%d.%d" % (a.native_base, field, t["suffix"])
                if kind == "s":
                    nat.write('override .%s octet_str "%s"\n' % (oid, v))
                elif kind == "u":
                    nat.write("override .%s unsigned %d\n" % (oid, v))
                else:
                    nat.write("override .%s integer %d\n" % (oid, v))


if __name__ == "__main__":
    main()
