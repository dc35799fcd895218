#!/usr/bin/python3
"""Changes one seeded trigger through the trapper and waits until the API
shows the change: for tests that watch a problem appear or go.

Usage: flip.py [--env ENVFILE] [--seed FILE] KEY VALUE
  KEY    a trigger key of the expectations file (e.g. "info")
  VALUE  1 (problem), 0 (OK) or bad (item unsupported: state unknown)
Prints the trigger's new record (value, state, lastchange) as JSON. A disabled
trigger, or a dependent one whose master is in problem, does not change:
the wait then fails, as it should.
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zbx  # noqa: E402
from seed import item_key  # noqa: E402


def flip(api, port, trigger, key, value, timeout=60):
    text = "not a number" if value == "bad" else value
    pushes = [(h["host"], item_key(key), text) for h in trigger["hosts"]]
    processed, failed = zbx.sender_counts(zbx.send_values(port, pushes))
    if failed or processed != len(pushes):
        raise RuntimeError("trapper took %d of %d values" % (processed, len(pushes)))

    def shown():
        r = api.call("trigger.get", {"triggerids": [trigger["triggerid"]],
                                     "output": ["triggerid", "value", "state", "lastchange"]})[0]
        if value == "bad":
            return r if r["state"] == "1" else None
        return r if r["value"] == value and r["state"] == "0" else None

    return zbx.wait_until("trigger %s (%s) to show %s" % (key, trigger["triggerid"], value),
                          shown, timeout=timeout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--env", default=zbx.default_env_path())
    ap.add_argument("--seed", help="seed.py's expectations file (default: test set beside ENVFILE)")
    ap.add_argument("key")
    ap.add_argument("value", choices=["0", "1", "bad"])
    args = ap.parse_args()
    env = zbx.load_env(args.env)
    seed = args.seed or os.path.join(os.path.dirname(os.path.abspath(args.env)),
                                     "relvane-e2e-seed-test.json")
    with open(seed, encoding="utf-8") as f:
        exp = json.load(f)
    if args.key not in exp["triggers"]:
        sys.exit("flip: no trigger %r in %s" % (args.key, seed))
    api = zbx.Api(env["ZBX_API_URL"])
    api.login(env["ZBX_USER"], env["ZBX_PASSWORD"])
    r = flip(api, int(env["ZBX_TRAPPER_PORT"]), exp["triggers"][args.key], args.key, args.value)
    print(json.dumps(r))


if __name__ == "__main__":
    main()
