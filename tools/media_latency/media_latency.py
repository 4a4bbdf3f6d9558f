#!/usr/bin/env python3
"""End-to-end media latency through loopnet: two velmo_client processes in a private network namespace.

A sends an ffmpeg-made H.264 clip (30 fps, about 1 Mbit/s) and at the same time 16 kHz PCM through Opus with
a 20 ms 1 kHz burst every 500 ms; B receives. Both print per-frame CLOCK_MONOTONIC times ("timing on"), so that
latencies pair across the two processes of one host:
  video: velmo_rtc_send_video_data to B's on_video_data, frames paired by MD5;
  audio: each burst's send to the first decoded frame at B that carries it (PCM in to PCM out).
With --loss P the same run is repeated with P % seeded loss toward B on 148 and 25 and FEC off; frames held
behind a repaired one come late together, so each run of frames later than the loss-free p99 counts as one
repair, its latest frame's extra latency over the loss-free median as the repair time; the count of repairs
is set beside the video packets loopnet dropped.

  tools/media_latency/media_latency.py [--build build/release] [--seconds 10] [--loss 5] [--seed 34]

The CPU time of each client's service thread ("VelmoRTC") and whole process over the sending is reported as
% of one core. Prints one line per run and measure: "cpu sender_service_pct= receiver_service_pct=
sender_process_pct= receiver_process_pct=", "video p50_ms= p99_ms= frames= missing=", "audio p50_ms= p99_ms=
bursts= missing=", "repair loss= dropped= repairs= p50_ms= p99_ms= mean_ms=". Loopback only; bounded in
time.
"""
import argparse
import os
import queue
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import math

UID_A, UID_B = 1001, 1002


class Proc:
    """A child driven line by line; its output lines are kept and waited on."""

    def __init__(self, argv, name):
        self.name = name
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True, bufsize=1)
        self.lines = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            with self.cv:
                self.lines.append(line.rstrip("\n"))
                self.cv.notify_all()

    def send(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()

    def mark(self):
        with self.cv:
            return len(self.lines)

    def wait_for(self, needle, limit, start=0):
        deadline = time.monotonic() + limit
        with self.cv:
            while True:
                for line in self.lines[start:]:
                    if needle in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError(f"{self.name}: no '{needle}' within {limit}s; last: {self.lines[-5:]}")
                self.cv.wait(left)

    def call(self, line, limit=10):
        m = self.mark()
        self.send(line)
        cmd = line.split(" ")[0]
        got = self.wait_for(f"ret {cmd} ", limit, m)
        if got != f"ret {cmd} 0":
            raise RuntimeError(f"{self.name}: {line} -> {got}")

    def stop(self):
        try:
            self.p.stdin.close()
        except OSError:
            pass
        try:
            self.p.wait(15)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


def service_cpu_ms(pid, name="VelmoRTC"):
    """CPU time (user + system, ms) of the process's threads called `name` (None: all of them)."""
    total = 0
    tick = os.sysconf("SC_CLK_TCK")
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if name is not None and f.read().strip() != name:
                    continue
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) * 1000 // tick
        except OSError:
            pass
    return total


def percentile(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, max(0, math.ceil(p / 100 * len(v)) - 1))]


# Bytes a received key frame may differ in length from the sent one by its start codes (one byte per NAL unit).
START_CODE_SLACK = 16


def make_inputs(scratch, seconds):
    clip = os.path.join(scratch, "a.h264")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=640x480:rate=30", "-frames:v",
                    str(30 * seconds), "-pix_fmt", "yuv420p", "-c:v", "libx264", "-bf", "0", "-g", "30", "-b:v", "1M",
                    "-maxrate", "1M", "-bufsize", "500k", "-f", "h264", clip], check=True)
    pcm = os.path.join(scratch, "a.pcm")
    frames = 50 * seconds
    with open(pcm, "wb") as f:
        for i in range(frames):
            if i % 25 == 0:  # a 1 kHz burst every 500 ms, one 20 ms frame long
                f.write(b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * 1000 * n / 16000)))
                                 for n in range(320)))
            else:
                f.write(bytes(640))
    return clip, pcm


def one_run(build, clip, pcm, seconds, loss, seed):
    loopnet = os.path.join(build, "tools/loopnet/loopnet")
    client = os.path.join(build, "tools/velmo_client/velmo_client")
    args = [loopnet, "--ap", "127.0.0.2", "--drem", "127.0.0.3:9000", "--app-id", "app1", "--seed", str(seed)]
    if loss:
        for uri in (148, 25):
            args += ["--impair", f"to {uri} drop={loss} uid={UID_B}"]
    net = Proc(args, "loopnet")
    procs = [net]
    try:
        net.wait_for("ready", 10)
        a, b = Proc([client], "a"), Proc([client], "b")
        procs += [a, b]
        for c, uid in ((a, UID_A), (b, UID_B)):
            c.wait_for("ready", 10)
            c.call("init app1")
            c.call('params {"rtc.local_ap_list":{"ipList":["127.0.0.2"],"mode":1}}')
            c.call("join-opts audio_codec=1 audio_rate=16000")
            c.call("create")
            m = c.mark()
            c.call(f"join 1 room {uid}")
            c.wait_for("event join_success conn=1", 15, m)
            c.call("timing on")
        b.wait_for(f"event user_joined conn=1 uid={UID_A}", 15)
        if loss:
            a.call("fec 1 off 0")
        cpu0 = {c.name + k: service_cpu_ms(c.p.pid, n) for c in (a, b) for k, n in (("", "VelmoRTC"), ("all", None))}
        t0 = time.monotonic()
        m = a.mark()
        a.call(f"bg send-audio 1 {pcm} 100 16000")  # audio and video at the same time
        a.call(f"send-video 1 {clip} h264 30", seconds + 30)
        a.wait_for("ret send-audio 0", seconds + 30, m)
        wall = time.monotonic() - t0
        cpu = {c.name + k: (service_cpu_ms(c.p.pid, n) - cpu0[c.name + k]) / wall / 10
               for c in (a, b) for k, n in (("", "VelmoRTC"), ("all", None))}
        time.sleep(2)  # the last repairs and the jitter buffer drain
        m = net.mark()
        net.send("impair-counters")
        net.wait_for("impair seed=", 10, m)
        dropped = sum(int(re.search(r" dropped=(\d+)", l).group(1)) for l in net.lines[m:]
                      if l.startswith("impair dir=to uri=148 "))
    finally:
        for p in reversed(procs):
            p.stop()

    def at(line):
        return int(re.search(r" at_us=(\d+)", line).group(1))

    sent = {}
    sent_len = {}
    failed = 0
    for l in a.lines:
        if l.startswith("tx-video "):
            if not l.endswith(" rc=0"):
                failed += 1  # refused by the send call: not a frame the network lost
                continue
            m = re.search(r" md5=(\w+)", l).group(1)
            sent.setdefault(m, at(l))
            sent_len.setdefault(m, int(re.search(r" len=(\d+)", l).group(1)))
    # Frames pair by MD5; a key frame may come out with other start codes than it went in (same NAL units, a
    # few bytes longer or shorter), so one that does not match pairs with the next sent frame not yet paired
    # whose length is that close: a lost frame just before it is then reported, not the key frame.
    order = sorted(sent, key=sent.get)
    index = {m: i for i, m in enumerate(order)}
    paired = [None] * len(order)
    nxt = 0
    for l in b.lines:
        if not l.startswith("rx-video "):
            continue
        i = index.get(re.search(r" md5=(\w+)", l).group(1))
        if i is None:
            while nxt < len(order) and paired[nxt] is not None:
                nxt += 1
            n = int(re.search(r" len=(\d+)", l).group(1))
            i = next((j for j in range(nxt, len(order))
                      if paired[j] is None and abs(sent_len[order[j]] - n) <= START_CODE_SLACK), nxt)
        if i < len(order) and paired[i] is None:
            paired[i] = at(l)
            nxt = max(nxt, i + 1)
    video = [(t - sent[order[i]]) / 1000 for i, t in enumerate(paired) if t is not None]
    delivered = sum(1 for l in b.lines if l.startswith("rx-video "))
    video_in_order = [(t - sent[order[i]]) / 1000 if t is not None else None for i, t in enumerate(paired)]
    missing_at = [i for i, t in enumerate(paired) if t is None]
    bursts = [at(l) for l in a.lines if l.startswith("tx-audio ") and int(re.search(r" peak=(\d+)", l).group(1)) > 1000]
    loud = [at(l) for l in b.lines if l.startswith("rx-audio ") and int(re.search(r" peak=(-?\d+)", l).group(1)) > 2000]
    audio = []
    for t in bursts:
        after = [r for r in loud if t <= r < t + 400000]
        if after:
            audio.append((after[0] - t) / 1000)
    return {"cpu": cpu, "video": video, "video_sent": len(sent), "video_failed": failed, "delivered": delivered, "video_in_order": video_in_order, "missing_at": missing_at[:8], "audio": audio, "bursts": len(bursts), "dropped": dropped}


def report(tag, r):
    v, a = r["video"], r["audio"]
    c = r["cpu"]
    print(f"{tag} cpu sender_service_pct={c['a']:.1f} receiver_service_pct={c['b']:.1f} "
          f"sender_process_pct={c['aall']:.1f} receiver_process_pct={c['ball']:.1f}")
    print(f"{tag} video p50_ms={percentile(v, 50):.1f} p99_ms={percentile(v, 99):.1f} frames={len(v)} "
          f"missing={r['video_sent'] - len(v)} refused={r['video_failed']} delivered={r['delivered']}"
          + (f" missing_at={','.join(map(str, r['missing_at']))}" if r['missing_at'] else ""))
    print(f"{tag} audio p50_ms={percentile(a, 50):.1f} p99_ms={percentile(a, 99):.1f} bursts={r['bursts']} "
          f"missing={r['bursts'] - len(a)}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--loss", type=float, default=5)
    ap.add_argument("--seed", type=int, default=34)
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    opt = ap.parse_args()
    if not opt.inside:
        # A private network namespace: loopback up with a default route (the kit wants one), nothing else.
        inner = f"ip link set lo up && ip route add default dev lo && exec {sys.executable} {' '.join(sys.argv)} --inside"
        return subprocess.run(["unshare", "-rn", "sh", "-c", inner], timeout=20 * opt.seconds + 300).returncode
    scratch = tempfile.mkdtemp(prefix="media_latency_")
    try:
        clip, pcm = make_inputs(scratch, opt.seconds)
        base = one_run(opt.build, clip, pcm, opt.seconds, 0, opt.seed)
        report("loss=0", base)
        if opt.loss:
            lossy = one_run(opt.build, clip, pcm, opt.seconds, opt.loss, opt.seed)
            report(f"loss={opt.loss:g}", lossy)
            p50, p99 = percentile(base["video"], 50), percentile(base["video"], 99)
            # Frames held behind a repaired one come late together: each run of frames later than the loss-free
            # p99 is one repair, and its first (latest) frame's extra latency the repair time.
            repairs, run = [], []
            for x in lossy["video_in_order"] + [None]:
                if x is not None and x > p99:
                    run.append(x - p50)
                elif run:
                    repairs.append(max(run))
                    run = []
            print(f"repair loss={opt.loss:g} dropped={lossy['dropped']} repairs={len(repairs)} "
                  f"p50_ms={percentile(repairs, 50):.1f} p99_ms={percentile(repairs, 99):.1f} "
                  f"mean_ms={(sum(repairs) / len(repairs) if repairs else 0):.1f}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
