"""The daemon's private peers for end-to-end runs: snmpd (AgentX master on a
socket in the work directory, SNMP on a loopback port), snmptrapd writing
every notification to a file, and the daemon itself; plus the parsing of what
snmpwalk, snmpget and snmptrapd print. Python 3 standard library only.

Every process is started in a session of its own and stopped by its process
group id, so nothing it spawned survives; `Procs.stop_all` is safe to call
twice and from a failure path."""

import os
import re
import signal
import socket
import subprocess
import time

TRAP_SEP = "~"  # between the bindings of one notification in the trap log
SNMP_TIMEOUT = 20  # seconds snmpwalk/snmpget wait for one answer (Zabbix may be slow)


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Procs:
    """The processes of one run, by name."""

    def __init__(self):
        self.procs = {}

    def start(self, name, argv, log_path, env=None, cwd=None):
        if name in self.procs:
            raise RuntimeError("%s already running" % name)
        with open(log_path, "ab") as log:
            p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                 env=env, cwd=cwd, start_new_session=True)
        self.procs[name] = p
        return p

    def alive(self, name):
        p = self.procs.get(name)
        return p is not None and p.returncode is None and not _exited_unreaped(p.pid, 0)

    def stop(self, name, grace=5.0):
        p = self.procs.pop(name, None)
        if p is None:
            return None
        if p.returncode is None:
            # The leader stays a zombie (not reaped) until its group is gone,
            # so the group id cannot name anyone else's processes meanwhile.
            _signal_group(p.pid, signal.SIGTERM)
            if not _exited_unreaped(p.pid, grace):
                _signal_group(p.pid, signal.SIGKILL)
                _exited_unreaped(p.pid, grace)
            _signal_group(p.pid, signal.SIGKILL)  # whatever it left behind
        p.wait(grace)
        return p.returncode

    def stop_all(self):
        for name in list(self.procs)[::-1]:
            try:
                self.stop(name)
            except Exception as e:  # keep stopping the others
                print("stopping %s: %s" % (name, e))


def _exited_unreaped(pid, timeout):
    deadline = time.monotonic() + timeout
    while True:
        try:
            if os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None:
                return True
        except ChildProcessError:
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)


def _signal_group(pgid, sig):
    try:
        os.killpg(pgid, sig)
    except (ProcessLookupError, PermissionError):
        pass


def wait_for(what, probe, timeout, interval=0.1, alive=None):
    """Polls probe() until true; fails early when alive() turns false."""
    deadline = time.monotonic() + timeout
    while True:
        r = probe()
        if r:
            return r
        if alive is not None and not alive():
            raise RuntimeError("process died while waiting for %s" % what)
        if time.monotonic() >= deadline:
            raise TimeoutError("timed out after %.0fs waiting for %s" % (timeout, what))
        time.sleep(interval)


def netsnmp_env(work):
    """The environment for net-snmp's programs: state, configuration and MIB
    search in `work`, never in /var/lib/snmp, /etc/snmp or ~/.snmp. The
    store is made with the folder the tools would otherwise create on their
    first run and announce ("Created directory: ...")."""
    persist = os.path.join(work, "persist")
    conf = os.path.join(work, "netsnmp-conf")
    os.makedirs(os.path.join(persist, "cert_indexes"), mode=0o700, exist_ok=True)
    os.makedirs(conf, exist_ok=True)
    return dict(os.environ, SNMP_PERSISTENT_DIR=persist, SNMPCONFPATH=conf, MIBDIRS=conf, MIBS="")


class SnmpPeers:
    """snmpd and snmptrapd in `work`; restartable on their own ports."""

    def __init__(self, procs, work):
        self.procs = procs
        self.work = work
        self.socket = os.path.join(work, "agentx.sock")
        self.snmp_port = free_port(socket.SOCK_DGRAM)
        self.trap_port = free_port(socket.SOCK_DGRAM)
        self.trap_log = os.path.join(work, "traps.log")
        self.env = netsnmp_env(work)

    def start_trapd(self):
        conf = os.path.join(self.work, "trapd.conf")
        with open(conf, "w") as f:
            f.write("disableAuthorization yes\n")
        # One block per notification: a marker line, the bindings on one line.
        fmt = "TRAP %%B\n%%V%s%%v\nEND\n" % TRAP_SEP
        # -A: a restarted snmptrapd appends to the log instead of truncating it.
        self.procs.start("snmptrapd", ["snmptrapd", "-f", "-A", "-C", "-c", conf, "-Lf", self.trap_log,
                                       "-On", "-m", "", "-F", fmt,
                                       "udp:127.0.0.1:%d" % self.trap_port],
                         os.path.join(self.work, "snmptrapd.err"), env=self.env)
        wait_for("snmptrapd's log", lambda: os.path.exists(self.trap_log), 20,
                 alive=lambda: self.procs.alive("snmptrapd"))

    def start_snmpd(self):
        conf = os.path.join(self.work, "agent.conf")
        with open(conf, "w") as f:
            f.write("master agentx\n"
                    "agentXSocket unix:%s\n"
                    "agentXPerms 0660 0770\n"
                    # The daemon may ask a slow Zabbix before it answers.
                    "agentXTimeout 15\n"
                    "agentXRetries 0\n"
                    "dontLogTCPWrappersConnects yes\n"
                    "rocommunity public 127.0.0.1\n"
                    "trap2sink udp:127.0.0.1:%d public\n" % (self.socket, self.trap_port))
        if os.path.exists(self.socket):
            os.unlink(self.socket)
        self.procs.start("snmpd", ["snmpd", "-f", "-Lf", os.path.join(self.work, "snmpd.log"),
                                   "-C", "-c", conf, "-I", "-smux",
                                   "udp:127.0.0.1:%d" % self.snmp_port],
                         os.path.join(self.work, "snmpd.err"), env=self.env)
        wait_for("snmpd's AgentX socket", lambda: os.path.exists(self.socket), 20,
                 alive=lambda: self.procs.alive("snmpd"))

    def stop_snmpd(self):
        self.procs.stop("snmpd")

    def _tool(self, tool, *args):
        argv = [tool, "-v2c", "-c", "public", "-On", "-m", "", "-t", str(SNMP_TIMEOUT), "-r", "0",
                "127.0.0.1:%d" % self.snmp_port] + list(args)
        r = subprocess.run(argv, capture_output=True, text=True, timeout=SNMP_TIMEOUT * 6, env=self.env)
        if r.returncode != 0:
            raise RuntimeError("%s %s failed (%d): %s" % (tool, " ".join(args), r.returncode,
                                                          r.stderr.strip() or r.stdout.strip()))
        return r.stdout

    def walk(self, base):
        """[(oid, type, value)] of the subtree, in the order served; an empty
        subtree gives []."""
        out = []
        for line in self._tool("snmpwalk", base).splitlines():
            oid, typ, val = parse_varbind(line)
            if typ in ("NoSuchObject", "NoSuchInstance", "EndOfMibView"):
                continue
            out.append((oid, typ, val))
        return out

    def get(self, *oids):
        return [parse_varbind(line) for line in self._tool("snmpget", *oids).splitlines()]


EXCEPTIONS = {
    "No Such Object available on this agent at this OID": "NoSuchObject",
    "No Such Instance currently exists at this OID": "NoSuchInstance",
    "No more variables left in this MIB View (It is past the end of the MIB tree)": "EndOfMibView",
}


def parse_varbind(text):
    """'.1.2.3 = TYPE: value' (as net-snmp prints it with -On) into
    (oid without the leading dot, type, value): INTEGER as int, STRING
    unquoted, an empty string (printed as "") as STRING ""."""
    oid, sep, rest = text.partition(" = ")
    if not sep:
        raise ValueError("not a binding: %r" % text)
    oid = oid.strip().lstrip(".")
    if rest in EXCEPTIONS:
        return oid, EXCEPTIONS[rest], None
    if rest == '""':
        return oid, "STRING", ""
    typ, sep, val = rest.partition(": ")
    if not sep:
        raise ValueError("no type in binding: %r" % text)
    if typ in ("INTEGER", "Gauge32"):
        return oid, typ, int(val)
    if typ == "STRING":
        return oid, typ, _unquote(val)
    if typ == "OID":
        return oid, typ, val.lstrip(".")
    if typ == "Timeticks":
        m = re.match(r"\((\d+)\)", val)
        return oid, typ, int(m.group(1)) if m else val
    return oid, typ, val


def _unquote(val):
    if len(val) >= 2 and val[0] == '"' and val[-1] == '"':
        val = val[1:-1]
    return re.sub(r'\\(["\\])', r"\1", val)


def read_traps(path):
    """The notifications in snmptrapd's log: a list of binding lists."""
    traps = []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return traps
    for i, line in enumerate(lines):
        if line.startswith("TRAP ") and i + 2 < len(lines) and lines[i + 2] == "END":
            traps.append([parse_varbind(b) for b in lines[i + 1].split(TRAP_SEP) if b])
    return traps


# relvaneNotificationSequence.0: the last binding of every notification.
SEQUENCE_OID = "1.3.6.1.4.1.3043.8.3.4.0"


def split_sequence(trap):
    """A notification's bindings without its trailing sequence binding, and
    the sequence number (None when the notification carries none)."""
    if trap and trap[-1][0] == SEQUENCE_OID and isinstance(trap[-1][-1], int):
        return trap[:-1], trap[-1][-1]
    return trap, None


def start_relvane(procs, binary, config, log_path, env=None, timeout=90):
    """Starts the daemon and waits for its "Ready" line."""
    procs.start("relvane", [binary, "-c", config], log_path, env=env)

    def ready():
        with open(log_path, encoding="utf-8", errors="replace") as f:
            return any(line.endswith(" Ready") for line in f.read().splitlines())
    try:
        wait_for("relvane's Ready line", ready, timeout, alive=lambda: procs.alive("relvane"))
    except Exception:
        with open(log_path, encoding="utf-8", errors="replace") as f:
            print("relvane's log:\n" + f.read())
        raise
