"""Small stdlib client for the private Zabbix of the end-to-end harness:
the instance's environment file, JSON-RPC calls and the sender protocol."""

import json
import os
import socket
import struct
import time
import urllib.error
import urllib.request


def default_env_path():
    return os.environ.get("RELVANE_E2E_ENV") or os.path.join(
        os.environ.get("TMPDIR", "/tmp"), "relvane-e2e.env")


def load_env(path=None):
    """Reads the KEY=value lines zabbix_up wrote."""
    path = path or default_env_path()
    env = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#") and "=" in line:
                k, v = line.split("=", 1)
                env[k] = v
    return env


class ApiError(Exception):
    def __init__(self, method, error):
        self.method = method
        self.error = error
        super().__init__("%s: %s" % (method, json.dumps(error)))


class Api:
    """One JSON-RPC endpoint. Keeps the token of the last login (6.0 style:
    token in the body's "auth" member) and the raw text of every answer."""

    def __init__(self, url, timeout=30.0):
        self.url = url
        self.timeout = timeout
        self.token = None
        self.bearer = None  # a token for "Authorization: Bearer" (6.4 and later)
        self.next_id = 1
        self.last_raw = None
        self.last_status = None

    def raw(self, method, params=None, auth=True):
        """Sends one request; returns (request dict, answer text, answer dict)."""
        req = {"jsonrpc": "2.0", "method": method,
               "params": [] if params is None else params}
        if auth and self.token:
            req["auth"] = self.token
        req["id"] = self.next_id
        self.next_id += 1
        body = json.dumps(req).encode()
        headers = {"Content-Type": "application/json-rpc"}
        if auth and self.bearer:
            headers["Authorization"] = "Bearer " + self.bearer
        http = urllib.request.Request(self.url, data=body, method="POST", headers=headers)
        try:
            with urllib.request.urlopen(http, timeout=self.timeout) as r:
                text = r.read().decode()
                self.last_status = r.status
        except urllib.error.HTTPError as e:  # the body still carries the answer
            text = e.read().decode()
            self.last_status = e.code
        self.last_raw = text
        return req, text, json.loads(text)

    def call(self, method, params=None, auth=True):
        _, _, ans = self.raw(method, params, auth)
        if "error" in ans:
            raise ApiError(method, ans["error"])
        return ans.get("result")

    def login(self, user, password):
        self.token = self.call("user.login",
                               {"password": password, "username": user},
                               auth=False)
        return self.token


def send_values(port, items, host="127.0.0.1", timeout=10.0):
    """Sends [(host, key, value), ...] to zabbix_server's trapper with the
    sender protocol; returns the server's decoded answer. Zabbix 6.0 answers
    "info" as "processed: N; failed: M; total: T; seconds spent: S"."""
    data = [{"host": h, "key": k, "value": str(v)} for h, k, v in items]
    payload = json.dumps({"request": "sender data", "data": data}).encode()
    packet = b"ZBXD\x01" + struct.pack("<Q", len(payload)) + payload
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(packet)
        header = _recv_exact(s, 13)
        if header[:4] != b"ZBXD":
            raise RuntimeError("trapper answered without the ZBXD header: %r" % header)
        (length,) = struct.unpack("<Q", header[5:13])
        return json.loads(_recv_exact(s, length))


def _recv_exact(s, n):
    buf = b""
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            raise RuntimeError("trapper closed the connection early")
        buf += chunk
    return buf


def sender_counts(answer):
    """(processed, failed) from a sender answer's "info" text."""
    info = answer.get("info", "")
    parts = dict(p.strip().split(": ", 1) for p in info.split(";") if ": " in p)
    return int(parts.get("processed", 0)), int(parts.get("failed", 0))


def wait_until(what, probe, timeout=90.0, interval=0.5):
    """Polls probe() until it returns a true value; returns that value.
    Raises TimeoutError naming what was awaited and the last probe result."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        last = probe()
        if last:
            return last
        if time.monotonic() >= deadline:
            raise TimeoutError("timed out after %.0fs waiting for %s" % (timeout, what))
        time.sleep(interval)


def wait_until_or_none(probe, timeout, interval=0.5):
    """Like wait_until, but returns None instead of raising on timeout."""
    try:
        return wait_until("", probe, timeout, interval)
    except TimeoutError:
        return None
