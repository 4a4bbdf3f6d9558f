#!/usr/bin/env python3
"""Two media_demo processes stream video and audio to each other through loopnet, and both directions are checked.

Runs inside a network namespace of its own (scripts/demo starts it with unshare): brings lo up, adds the default
route the kit needs, makes a 10 s H.264 clip (x264, no B-frames, yuv420p) and a 16 kHz 440 Hz PCM file with
ffmpeg, starts loopnet and two media_demo processes (uids 1 and 2), each in its own directory and sending both
files, lets them run, stops them with SIGINT and checks what each received from the other:
  - recv_video.h264, from its first key frame on, is the sent clip's NAL units as the sender loops them (none
    altered, at least --min-frames pictures), and ffmpeg decodes it without an error;
  - sox finds 440 +- 10 Hz in recv_audio.pcm.
--video h265 sends an x265 clip (-v 3; the same checks on recv_video.h265), --video jpeg one JPEG picture (-v 20;
recv_video.mjpg must be that picture repeated, each copy equal); --audio pcma / pcmu / g722 send coded frames
(-a 3 / 4 / 5) that must arrive unchanged: recv_audio.g711 / .g722 is a contiguous part of the sent file repeated.
Prints a summary; the exit status is 0 only when every check holds. Every wait is bounded.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import media_checks  # noqa: E402

APP_ID = "demo-app"
CHANNEL = "demo-channel"
LOCAL_AP = '{"ipList":["127.0.0.2"],"mode":1}'
FPS = 25
UIDS = (1, 2)


def log(text):
    print("demo: " + text, flush=True)


def run(argv):
    return subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=120)


FFMPEG = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"]

# Per video kind: media_demo's -v, the input file (media_demo's default name), ffmpeg's output options, the
# received file, and the checks on it (argument lists of media_checks; SENT and RECV stand for the two files).
VIDEO = {
    "h264": (2, "send_video.h264", ["-f", "lavfi", "-i", "testsrc=size=640x360:rate=%d" % FPS, "-t", "10", "-c:v",
                                    "libx264", "-g", str(2 * FPS), "-bf", "0", "-b:v", "600k", "-pix_fmt", "yuv420p",
                                    "-f", "h264"],
             "recv_video.h264", [["nal", "SENT", "RECV", "--min-frames", "MIN"],
                                 ["decode", "RECV", "--format", "h264", "--from-key-frame"]]),
    "h265": (3, "send_video.h265", ["-f", "lavfi", "-i", "testsrc=size=640x360:rate=%d" % FPS, "-t", "10", "-c:v",
                                    "libx265", "-x265-params",
                                    "log-level=error:keyint=%d:min-keyint=%d:bframes=0" % (2 * FPS, 2 * FPS),
                                    "-pix_fmt", "yuv420p", "-f", "hevc"],
             "recv_video.h265", [["nal", "SENT", "RECV", "--codec", "h265", "--min-frames", "MIN"],
                                 ["decode", "RECV", "--format", "hevc", "--from-key-frame"]]),
    # The coarsest quantiser keeps the picture near 4 KB: sent 25 times a second it stays under the 1 Mbit/s
    # maximum media_demo gives the rate control (the default quality, ~9 KB, would ask for 1.8 Mbit/s).
    "jpeg": (20, "send_video.jpeg", ["-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1", "-q:v", "31",
                                     "-f", "mjpeg"],
             "recv_video.mjpg", [["jpeg", "SENT", "RECV", "--min-frames", "MIN"], ["decode", "RECV", "--format",
                                                                                  "mjpeg"]]),
}
# Per audio kind: media_demo's -a, the input file, ffmpeg's options, the received file and its checks.
AUDIO = {
    "pcm": (100, "send_audio_16k_1ch.pcm", ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000", "-t", "10",
                                             "-ac", "1", "-f", "s16le"],
            "recv_audio.pcm", [["tone", "RECV", "--rate", "16000", "--min-seconds", "SECONDS"]]),
    # A pure 440 Hz tone at 8 kHz repeats itself every 200 bytes, which would hide lost frames: a little noise
    # (for G.722 too, whose coder could otherwise settle into a cycle).
    "pcma": (3, "send_audio.pcma", ["-filter_complex", "sine=frequency=440:sample_rate=8000:duration=10[tone];"
                                    "anoisesrc=sample_rate=8000:amplitude=0.01:duration=10:seed=35[noise];"
                                    "[tone][noise]amix=inputs=2:normalize=0", "-ac", "1", "-f", "alaw"],
             "recv_audio.g711", [["repeat", "SENT", "RECV", "--min-bytes", "8000"]]),
    "pcmu": (4, "send_audio.pcmu", ["-filter_complex", "sine=frequency=440:sample_rate=8000:duration=10[tone];"
                                    "anoisesrc=sample_rate=8000:amplitude=0.01:duration=10:seed=35[noise];"
                                    "[tone][noise]amix=inputs=2:normalize=0", "-ac", "1", "-f", "mulaw"],
             "recv_audio.g711", [["repeat", "SENT", "RECV", "--min-bytes", "8000"]]),
    "g722": (5, "send_audio.g722", ["-filter_complex", "sine=frequency=440:sample_rate=16000:duration=10[tone];"
                                    "anoisesrc=sample_rate=16000:amplitude=0.01:duration=10:seed=35[noise];"
                                    "[tone][noise]amix=inputs=2:normalize=0", "-ac", "1", "-c:a", "g722", "-f",
                                    "g722"],
             "recv_audio.g722", [["repeat", "SENT", "RECV", "--min-bytes", "8000"]]),
}


def make_input(directory, name, options):
    """One input file, made with ffmpeg at run time."""
    path = os.path.join(directory, name)
    done = run(FFMPEG + options + [path])
    if done.returncode != 0:
        log("ffmpeg could not make %s: %s" % (path, done.stderr.strip()))
        return None
    return path


def checks_for(table, sent, received, min_frames, min_seconds=0.0):
    values = {"SENT": sent, "RECV": received, "MIN": str(min_frames), "SECONDS": "%g" % min_seconds}
    return [[values.get(a, a) for a in argv] for argv in table]


class Loopnet:
    """loopnet with its control input; its output lines go to a file that is read as it grows."""

    def __init__(self, program, out_path):
        self.out_path = out_path
        self.out = open(out_path, "w")
        self.p = subprocess.Popen([program, "--ap", "127.0.0.2", "--drem", "127.0.0.3:9000", "--app-id", APP_ID],
                                  stdin=subprocess.PIPE, stdout=self.out, stderr=subprocess.STDOUT, text=True)
        self.seen = 0

    def lines(self):
        with open(self.out_path) as f:
            return f.read().splitlines()

    def wait_for(self, pattern, limit, from_line=0):
        rx = re.compile(pattern)
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            for line in self.lines()[from_line:]:
                if rx.search(line):
                    return line
            if self.p.poll() is not None:
                return None
            time.sleep(0.05)
        return None

    def ask(self, command, answer_pattern, limit=5):
        """Sends a control command; its answer line, or None (also for an "err" answer)."""
        mark = len(self.lines())
        try:
            self.p.stdin.write(command + "\n")
            self.p.stdin.flush()
        except OSError:
            return None
        line = self.wait_for(r"^(%s|err %s)" % (answer_pattern, re.escape(command)), limit, mark)
        return None if line is None or line.startswith("err ") else line

    def stop(self):
        try:
            self.p.stdin.write("quit\n")
            self.p.stdin.close()
        except OSError:
            pass
        try:
            self.p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        self.out.close()


class Demo:
    """One media_demo in its own directory, its output in media_demo.out there."""

    def __init__(self, program, directory, uid, video_type, audio_type):
        self.directory = directory
        self.uid = uid
        self.out_path = os.path.join(directory, "media_demo.out")
        self.out = open(self.out_path, "w")
        self.p = subprocess.Popen([program, "-i", APP_ID, "-c", CHANNEL, "-u", str(uid), "-v", str(video_type), "-a",
                                   str(audio_type), "--local-ap", LOCAL_AP],
                                  cwd=directory, stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT)

    def text(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def wait_joined(self, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if "Join the channel %s successfully" % CHANNEL in self.text():
                return True
            if self.p.poll() is not None:
                return False
            time.sleep(0.1)
        return False

    def interrupt(self, limit=20):
        """SIGINT, then the exit status (None when it had to be killed)."""
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGINT)
        try:
            status = self.p.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            status = None
        self.out.close()
        return status

    def received(self, kind):
        """(frames, first and last arrival in s) of the on_video_data / on_audio_data lines."""
        frames, times = 0, []
        for line in self.text().splitlines():
            if kind in line:
                frames += 1
                m = re.match(r"\[\d+-\d+-\d+ (\d+):(\d+):(\d+)\.(\d+)\]", line)
                if m:
                    h, mi, s, ms = (int(x) for x in m.groups())
                    times.append(h * 3600 + mi * 60 + s + ms / 1000.0)
        span = (times[-1] - times[0]) if len(times) > 1 else 0.0
        return frames, span


def size_of(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def field(line, name):
    m = re.search(r"\b%s=(\d+)" % name, line or "")
    return int(m.group(1)) if m else None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--loopnet", required=True)
    ap.add_argument("--media-demo", required=True)
    ap.add_argument("--workdir", required=True, help="emptied, then holds the inputs and each demo's directory")
    ap.add_argument("--seconds", type=float, default=20.0, help="how long both demos stream (default 20)")
    ap.add_argument("--min-frames", type=int, default=100,
                    help="pictures (JPEG: frames) each receiver must have from the first key frame on (100)")
    ap.add_argument("--video", choices=sorted(VIDEO), default="h264", help="what the demos send (default h264)")
    ap.add_argument("--audio", choices=sorted(AUDIO), default="pcm",
                    help="pcm: 16 kHz PCM encoded to Opus by the library; pcma, pcmu, g722: coded frames passed through")
    ap.add_argument("--sender-only", action="store_true",
                    help="check only the sending half: the oracles on the sent files and loopnet's counts")
    args = ap.parse_args()
    # The demos run in directories of their own.
    args.loopnet, args.media_demo, args.workdir = (os.path.abspath(p) for p in (args.loopnet, args.media_demo,
                                                                                args.workdir))

    for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "route", "replace", "default", "dev", "lo"]):
        if subprocess.run(cmd).returncode != 0:
            log("cannot set up the namespace's network (%s)" % " ".join(cmd))
            return 1

    shutil.rmtree(args.workdir, ignore_errors=True)
    os.makedirs(args.workdir)
    video_type, video_name, video_options, recv_video, video_checks = VIDEO[args.video]
    audio_type, audio_name, audio_options, recv_audio, audio_checks = AUDIO[args.audio]
    video = make_input(args.workdir, video_name, video_options)
    audio = make_input(args.workdir, audio_name, audio_options)
    if video is None or audio is None:
        return 1
    log("inputs: %s, %s (ffmpeg, 440 Hz tone)" % (video, audio))

    failures = []
    # The oracles must accept what is sent, or their verdict on what arrives means nothing.
    whole_clip = 1 if args.video == "jpeg" else 10 * FPS
    for argv in (checks_for(video_checks, video, video, whole_clip) +
                 checks_for(audio_checks, audio, audio, 0)):
        if "--from-key-frame" in argv:
            argv = [a for a in argv if a != "--from-key-frame"]
        if media_checks.main(argv) != 0:
            failures.append("the oracle %s refuses the sent file" % argv[0])

    dirs = {}
    for uid in UIDS:
        dirs[uid] = os.path.join(args.workdir, "uid%d" % uid)
        os.makedirs(dirs[uid])
        shutil.copy(video, dirs[uid])
        shutil.copy(audio, dirs[uid])

    net = Loopnet(args.loopnet, os.path.join(args.workdir, "loopnet.out"))
    demos = []
    try:
        if not net.wait_for(r"^ready", 10):
            log("loopnet did not start")
            return 1
        log("loopnet is up: access point 127.0.0.2:8004, drem server 127.0.0.3:9000")
        for uid in UIDS:
            demos.append(Demo(args.media_demo, dirs[uid], uid, video_type, audio_type))
        for d in demos:
            if not d.wait_joined(15):
                log("media_demo uid %d did not join within 15 s; its last lines:" % d.uid)
                print("\n".join(d.text().splitlines()[-15:]))
                return 1
        log("both media_demo processes joined %s; streaming for %g s" % (CHANNEL, args.seconds))
        started = time.monotonic()
        time.sleep(args.seconds)
        streamed = time.monotonic() - started

        login = net.wait_for(r"^event login drem1 ", 1)
        cid = field(login, "cid")
        counts, repairs, video_repairs = {}, {}, {}
        for uid in UIDS:
            counts[uid] = net.ask("media %d %d" % (cid, uid), r"media cid=")
            repairs[uid] = net.ask("audiostate %d %d" % (cid, uid), r"audiostate cid=")
            video_repairs[uid] = net.ask("videostate %d %d" % (cid, uid), r"videostate cid=")
        statuses = {d.uid: d.interrupt() for d in demos}
    finally:
        for d in demos:
            if d.p.poll() is None:
                d.p.kill()
                d.p.wait()
        net.stop()

    for uid, status in statuses.items():
        if status != 0:
            failures.append("media_demo uid %d ended with %s after SIGINT" % (uid, "a kill" if status is None else
                                                                              "status %d" % status))

    print()
    log("summary after %.0f s of streaming (received files in %s/uid*/):" % (streamed, args.workdir))
    for sender, receiver in ((1, 2), (2, 1)):
        sent = counts.get(sender)
        rdir = dirs[receiver]
        rdemo = next(d for d in demos if d.uid == receiver)
        vframes, vspan = rdemo.received("on_video_data")
        aframes, _ = rdemo.received("on_audio_data")
        vbytes = size_of(os.path.join(rdir, recv_video))
        abytes = size_of(os.path.join(rdir, recv_audio))
        kbps = vbytes * 8 / 1000.0 / vspan if vspan > 0 else 0.0
        resent = field(repairs.get(sender), "answers_routed")
        # Video answers the sender sent that loopnet routed to the one who asked.
        video_answers = field(video_repairs.get(sender), "answers")
        video_unrouted = field(video_repairs.get(sender), "answers_unrouted")
        video_resent = None if video_answers is None else video_answers - (video_unrouted or 0)
        sent_bytes = field(sent, "video_bytes") or 0
        log("uid %d -> uid %d: sent %s video packets (%d bytes, %.0f kbit/s) and %s audio packets per loopnet; "
            "received %d video frames (%d bytes, %.0f kbit/s) and %d audio frames (%d bytes); retransmissions "
            "relayed: %s video, %s audio"
            % (sender, receiver, field(sent, "video"), sent_bytes, sent_bytes * 8 / 1000.0 / streamed,
               field(sent, "audio"), vframes, vbytes, kbps, aframes, abytes,
               "n/a" if video_resent is None else video_resent, "n/a" if resent is None else resent))
        if args.sender_only:
            if not field(sent, "video") or not field(sent, "audio"):
                failures.append("loopnet counted no media from uid %d" % sender)
            continue
        checks = (checks_for(video_checks, os.path.join(dirs[sender], video_name), os.path.join(rdir, recv_video),
                             args.min_frames) +
                  checks_for(audio_checks, os.path.join(dirs[sender], audio_name), os.path.join(rdir, recv_audio),
                             0, streamed / 2))
        for argv in checks:
            sys.stdout.write("demo:   uid %d -> uid %d: " % (sender, receiver))
            sys.stdout.flush()
            if media_checks.main(argv) != 0:
                failures.append("uid %d -> uid %d: %s check" % (sender, receiver, argv[0]))

    if failures:
        log("FAILED: " + "; ".join(failures))
        return 1
    if args.sender_only:
        log("passed: the sending half (both senders' media reached loopnet); receiving was not checked")
    else:
        log("passed: both directions carry the %s video and the %s audio unchanged" % (args.video, args.audio))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        # A time bound ran out (scripts/demo's timeout sends SIGINT); the processes were stopped on the way out.
        log("FAILED: interrupted before the checks were done")
        sys.exit(130)
