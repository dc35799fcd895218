"""The trigger fields as the daemon's table (src/relvane/layout/trigger_fields.h)
lists them, so the expected walks follow a new row; each field still needs
its expected value here."""

import os
import re

_HEADER = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                       "src", "relvane", "layout", "trigger_fields.h")
# {12, kLastChangeUnsigned, "lastchangeunsigned", kTrigger, kUnsigned32, true, TS | PS},
_ROW = re.compile(r'^\s*\{(\d+),\s*k\w+,\s*"[^"]*",\s*k(\w+),\s*k\w+,\s*\w+,\s*([A-Z| ]+)\},', re.M)


def _rows():
    with open(_HEADER, encoding="utf-8") as f:
        text = f.read()
    rows = [(int(n), source, {p.strip() for p in places.split("|")}) for n, source, places in _ROW.findall(text)]
    if not rows:
        raise RuntimeError("no trigger field rows in %s" % _HEADER)
    return rows


def served(place, sources=("Address", "Trigger", "Event")):
    """Field numbers in place ("TS" trigger subtree, "PS" problem subtree,
    "ON"/"PN" notifications) whose value comes from one of sources."""
    return tuple(n for n, source, places in _rows() if place in places and source in sources)


# Every trigger of a trigger subtree; a problem trigger's fields from its
# record (13 to 16 come from its event, only when problem.get lists one).
TRIGGER_FIELDS = served("TS")
PROBLEM_FIELDS = served("PS", ("Trigger",))
# The trigger bindings of each notification kind, in order.
OID_SUFFIX_TRAP_FIELDS = served("ON")
PROBLEM_TRAP_FIELDS = served("PN")
