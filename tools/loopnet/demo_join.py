#!/usr/bin/env python3
"""One client joins a channel through loopnet, pings, renews its token and leaves.

Runs inside a network namespace of its own (scripts/demo starts it with unshare): brings lo up, adds
the default route the kit needs, starts loopnet and tools/velmo_client, and prints what happened.
Every wait is bounded; the exit status is 0 unless a program is missing or fails to start.
"""
import argparse
import queue
import re
import subprocess
import sys
import tempfile
import threading
import time


class Proc:
    """A program driven through its standard input, its output lines collected by a thread."""

    def __init__(self, argv, name):
        self.name = name
        self.lines = []
        self.q = queue.Queue()
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.q.put(line.rstrip("\n"))
        self.q.put(None)

    def send(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()

    def wait_for(self, pattern, limit):
        """The first new line matching `pattern` (a regex) within `limit` seconds, else None."""
        deadline = time.monotonic() + limit
        rx = re.compile(pattern)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                line = self.q.get(timeout=left)
            except queue.Empty:
                return None
            if line is None:
                return None
            self.lines.append(line)
            if rx.search(line):
                return line

    def drain(self, seconds):
        """Every line that arrives within `seconds`."""
        got = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                line = self.q.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            self.lines.append(line)
            got.append(line)
        return got

    def stop(self, grace=15):
        try:
            self.p.stdin.close()
        except OSError:
            pass
        try:
            return self.p.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            self.p.kill()
            return self.p.wait()


def call(client, line, limit=10):
    cmd = line.split(" ", 1)[0]
    client.send(line)
    ret = client.wait_for(r"^ret " + re.escape(cmd) + " ", limit)
    return ret is not None and ret.endswith(" 0")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--loopnet", required=True)
    ap.add_argument("--client", required=True)
    args = ap.parse_args()

    for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "route", "add", "default", "dev", "lo"]):
        if subprocess.run(cmd).returncode != 0:
            print("demo: cannot set up the namespace's network (%s)" % " ".join(cmd))
            return 1

    net = Proc([args.loopnet, "--ap", "127.0.0.2", "--drem", "127.0.0.3:9000", "--app-id", "demo-app"], "loopnet")
    if not net.wait_for(r"^ready", 10):
        print("demo: loopnet did not start")
        return 1
    print("demo: loopnet is up: access point 127.0.0.2:8004, drem server 127.0.0.3:9000")

    log_dir = tempfile.mkdtemp(prefix="velmo-demo-")
    client = Proc([args.client, "--log-stdout", "--log-level", "7", "--log-dir", log_dir], "client")
    try:
        if not client.wait_for(r"^ready", 10) or not call(client, "init demo-app"):
            print("demo: the client did not start")
            return 1
        call(client, 'params {"rtc.local_ap_list":{"ipList":["127.0.0.2"],"mode":1}}')
        client.send("create")
        conn_line = client.wait_for(r"^conn \d+", 10)
        if not conn_line:
            print("demo: no connection could be created")
            return 1
        conn = conn_line.split()[1]
        started = time.monotonic()
        if not call(client, "join %s demo-channel 0" % conn):
            print("demo: the join call was refused")
            return 0
        joined = client.wait_for(r"^event (join_success|error)", 12)
        if not joined or "join_success" not in joined:
            print("demo: the client did not join within 12 s (%s)." % (joined or "no answer"))
            print("demo: loopnet saw: " + "; ".join(l for l in net.drain(0.5) if l.startswith(("rx", "event"))))
            print("demo: the join path (zelk request, drem login) is not complete in this build yet;"
                  " loopnet and the client program are ready for it.")
            return 0
        elapsed = re.search(r"elapsed=(\d+)", joined).group(1)
        uid = re.search(r"uid=(\d+)", joined).group(1)
        print("demo: joined demo-channel as uid %s in %s ms (%.0f ms wall clock from the join call)"
              % (uid, elapsed, (time.monotonic() - started) * 1000))

        lines = client.drain(3.5)
        rtts = [m.group(1) for l in lines for m in [re.search(r"rtt\[(\d+)\]", l)] if m]
        server = [m.group(1) for l in net.drain(0.2) for m in [re.search(r"^event rtt .* ms=(-?\d+)", l)] if m]
        print("demo: %d pings answered; round trip (client's smoothed value, ms): %s"
              % (len(rtts), ", ".join(rtts) or "not logged"))
        if server:
            print("demo: round trip seen by the server (ms): %s" % ", ".join(server))

        token = "demo-token-" + "0123456789abcdef0123456789abcdef"
        call(client, "renew %s %s" % (conn, token))
        renewed = net.wait_for(r"^event renew ", 5)
        print("demo: token renewal: %s" % (renewed[len("event "):] if renewed else "not seen by the server"))

        call(client, "leave %s" % conn)
        quit_line = net.wait_for(r"^event quit ", 5)
        print("demo: left the channel: %s" % ("the server ended the session" if quit_line else "no quit seen"))
        return 0
    finally:
        client.stop()
        net.stop(3)


if __name__ == "__main__":
    sys.exit(main())
