#!/usr/bin/env python3
"""Checks the kit's video payload formats and probes against independent implementations.

1. Conformance: clips made here with FFmpeg (libx264 4:2:0 and 4:4:4 with access-unit delimiters, libx265 plain
   and with temporal sub-layers) are packetised by the kit (rtp_pcap, MTU 576 and 1400) into a pcap; GStreamer's
   rtph264depay / rtph265depay must give back exactly the NAL units of the clip.
2. Probes: the kit's key-frame and picture-size probes per access unit agree with ffprobe's key_frame flags and
   stream size, for 320x240 and 1920x1080 clips and for a baseline JPEG.

Prints "N passed, M failed" and exits non-zero on any failure.
"""
import argparse
import json
import os
import subprocess
import sys

CLIPS = [
    # name, codec, ffmpeg arguments after the test source
    ("h264_420", "h264", ["-pix_fmt", "yuv420p", "-c:v", "libx264", "-bf", "0", "-g", "25", "-f", "h264"]),
    ("h264_444_aud", "h264", ["-pix_fmt", "yuv444p", "-c:v", "libx264", "-bf", "0", "-g", "25",
                               "-x264-params", "aud=1", "-f", "h264"]),
    ("h265", "h265", ["-pix_fmt", "yuv420p", "-c:v", "libx265", "-x265-params",
                      "bframes=0:keyint=25:log-level=error", "-f", "hevc"]),
    # Noise makes the sub-layer pictures large enough to be fragmented.
    ("h265_temporal", "h265", ["-vf", "noise=alls=30:allf=t", "-pix_fmt", "yuv420p", "-c:v", "libx265", "-x265-params",
                               "bframes=3:b-pyramid=0:temporal-layers=1:keyint=25:log-level=error", "-f", "hevc"]),
]
# For the probes every key frame carries its parameter sets (x265 repeats them only when asked) and is an IDR
# (x265's open GOPs make later key frames CRA pictures, which the kit sends as delta frames).
PROBE_CLIPS = CLIPS[:2] + [
    ("h265_idr", "h265", ["-pix_fmt", "yuv420p", "-c:v", "libx265", "-x265-params",
                          "bframes=0:keyint=25:repeat-headers=1:open-gop=0:log-level=error", "-f", "hevc"]),
]
SIZES = ["320x240", "1920x1080"]


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, **kw)


def nal_units(data, codec):
    """NAL units of an Annex-B stream, each without trailing zero bytes (a NAL never ends in 0x00), leaving out
    access-unit delimiters, which GStreamer's parsers insert into au-aligned byte streams."""
    out, i, n = [], 0, len(data)
    starts = []
    while i + 3 <= n:
        if data[i] == 0 and data[i + 1] == 0 and data[i + 2] == 1:
            starts.append(i + 3)
            i += 3
        else:
            i += 1
    for k, s in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else n
        out.append(bytes(data[s:end]).rstrip(b"\x00"))
    aud = (lambda h: h & 0x1F == 9) if codec == "h264" else (lambda h: (h >> 1) & 0x3F == 35)
    return [u for u in out if u and not aud(u[0])]


def make_clip(work, name, size, args, seconds="2"):
    path = os.path.join(work, f"{name}_{size}.bin")
    run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc=size={size}:rate=25", "-t", seconds] + args +
        [path])
    return path


def check_conformance(tool, work, results):
    for name, codec, args in CLIPS:
        clip = make_clip(work, name, "640x360", args)
        expected = nal_units(open(clip, "rb").read(), codec)
        for mtu in (576, 1400):
            pcap = clip + f".{mtu}.pcap"
            out = clip + f".{mtu}.depay"
            run([tool, "--codec", codec, "--mtu", str(mtu), "--in", clip, "--out", pcap])
            enc, pt = ("H264", 107) if codec == "h264" else ("H265", 109)
            run(["gst-launch-1.0", "-q", "filesrc", f"location={pcap}", "!", "pcapparse", "!",
                 f"application/x-rtp,media=video,clock-rate=90000,encoding-name={enc},payload={pt}", "!",
                 f"rtp{codec}depay", "!", f"{codec}parse", "!",
                 f"video/x-{codec},stream-format=byte-stream,alignment=au", "!", "filesink", f"location={out}"])
            got = nal_units(open(out, "rb").read(), codec)
            ok = got == expected
            detail = "" if ok else f" ({len(got)} NAL units back, {len(expected)} sent)"
            if not ok:
                for k, (a, b) in enumerate(zip(got, expected)):
                    if a != b:
                        detail += f"; first difference at NAL {k}: {a[:4].hex()} vs {b[:4].hex()}"
                        break
            results.append((f"conformance {name} mtu {mtu}", ok, detail))


def ffprobe_keys_and_size(clip):
    info = json.loads(run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=width,height:frame=key_frame", "-of", "json", clip]).stdout)
    stream = info["streams"][0]
    return [f["key_frame"] == 1 for f in info["frames"]], f'{stream["width"]}x{stream["height"]}'


def check_probes(tool, work, results):
    for size in SIZES:
        for name, codec, args in PROBE_CLIPS:
            clip = make_clip(work, name, size, args, seconds="1.2")
            keys, wh = ffprobe_keys_and_size(clip)
            lines = run([tool, "--codec", codec, "--probe", "--in", clip]).stdout.decode().split("\n")
            aus = [line.split() for line in lines if line.startswith("au ")]
            ours = [a[2] == "key" for a in aus]
            sizes = {a[3] for a, k in zip(aus, ours) if k}
            ok = ours == keys and sizes == {wh}
            results.append((f"probe {name} {size}", ok,
                            "" if ok else f" (keys {ours.count(True)}/{len(ours)} vs {keys.count(True)}/{len(keys)},"
                                          f" sizes {sizes} vs {wh})"))
    jpeg = os.path.join(work, "baseline.jpg")
    run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1", jpeg])
    line = run([tool, "--codec", "jpeg", "--probe", "--in", jpeg]).stdout.decode().split()
    results.append(("probe baseline jpeg", line[2:] == ["key", "320x240"], f" ({' '.join(line)})"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tool", required=True, help="path of the rtp_pcap program")
    parser.add_argument("--work", required=True, help="scratch directory")
    opts = parser.parse_args()
    os.makedirs(opts.work, exist_ok=True)
    results = []
    check_conformance(opts.tool, opts.work, results)
    check_probes(opts.tool, opts.work, results)
    failed = 0
    for name, ok, detail in results:
        print(f"{'ok  ' if ok else 'FAIL'} {name}{'' if ok else detail}")
        failed += not ok
    print(f"{len(results) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
