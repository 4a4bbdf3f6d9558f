#!/usr/bin/env python3
"""Peak bytes the kit holds through its platform allocator while one client joins, pings and leaves.

Runs inside a network namespace of its own (tools/footprint/run starts it with unshare): loopnet plays the
network, tools/velmo_client (a test build: it has the "heap" command) joins through it, stays for three
pings, leaves and reports the allocator's live and peak bytes. Prints one line: "heap peak=N live=N".
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "loopnet"))
from demo_join import Proc, call  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--loopnet", required=True)
    ap.add_argument("--client", required=True)
    ap.add_argument("--emulator", default="", help="runs the client under this program (qemu-arm, ...)")
    args = ap.parse_args()

    for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "route", "add", "default", "dev", "lo"]):
        if subprocess.run(cmd).returncode != 0:
            print("footprint: cannot set up the namespace's network (%s)" % " ".join(cmd))
            return 1
    net = Proc([args.loopnet, "--ap", "127.0.0.2", "--drem", "127.0.0.3:9000", "--app-id", "demo-app"], "loopnet")
    if not net.wait_for(r"^ready", 10):
        print("footprint: loopnet did not start")
        return 1
    log_dir = tempfile.mkdtemp(prefix="velmo-footprint-")
    argv = ([args.emulator] if args.emulator else []) + [args.client, "--log-dir", log_dir]
    client = Proc(argv, "client")
    try:
        if not client.wait_for(r"^ready", 30) or not call(client, "init demo-app", 30):
            print("footprint: the client did not start")
            return 1
        call(client, 'params {"rtc.local_ap_list":{"ipList":["127.0.0.2"],"mode":1}}')
        client.send("create")
        conn = client.wait_for(r"^conn \d+", 10).split()[1]
        if not call(client, "join %s demo-channel 0" % conn):
            print("footprint: the join call was refused")
            return 1
        joined = client.wait_for(r"^event (join_success|error)", 20)
        if not joined or "join_success" not in joined:
            print("footprint: no join (%s)" % joined)
            return 1
        client.drain(3.5)  # three pings
        call(client, "leave %s" % conn)
        net.wait_for(r"^event quit ", 5)
        client.send("heap")
        heap = client.wait_for(r"^heap ", 10)
        m = re.search(r"live=(\d+) peak=(\d+)", heap or "")
        if not m:
            print("footprint: no heap figures (%s)" % heap)
            return 1
        print("heap peak=%s live=%s" % (m.group(2), m.group(1)))
        return 0
    finally:
        client.stop()
        net.stop(3)


if __name__ == "__main__":
    sys.exit(main())
