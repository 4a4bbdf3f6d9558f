#!/usr/bin/env python3
"""Checks on media a demo received, with independent tools: Python splits the NAL units, ffmpeg decodes, sox
measures the tone.

  media_checks.py nal SENT RECV [--codec h264|h265] [--min-frames N]
      From its first key frame on, RECV's NAL units are SENT's NAL units as a sender that loops SENT sends
      them (a contiguous run of SENT repeated), none altered, with at least N pictures. Start codes of either
      length and trailing zero bytes are not part of a NAL unit. SENT must not repeat a run of its NAL units
      (the same pictures twice), which would hide a lost or doubled stretch.
  media_checks.py decode FILE [--format h264|hevc|mjpeg] [--from-key-frame]
      ffmpeg decodes FILE (with --from-key-frame: its NAL units from the first key frame on) and reports no
      error.
  media_checks.py repeat SENT RECV [--min-bytes N]
      RECV (encoded audio passed through) is a contiguous part of SENT repeated, at least N bytes long. SENT must
      not repeat itself (a pure tone of a whole number of periods does): in such a file a lost or doubled stretch
      of whole periods would go unseen, so the check refuses it.
  media_checks.py jpeg SENT RECV [--min-frames N]
      RECV (received JPEG frames, one after another) is SENT repeated whole, at least N times: each copy
      byte-equal to SENT, so none cut short and none all zero.
  media_checks.py tone FILE --rate HZ [--freq F] [--tolerance T] [--min-seconds S]
      sox finds F +- T Hz (440 +- 10) in FILE (raw s16le mono), with some level, over at least S seconds.

Each prints one line ("ok ..." or "FAIL ...") and exits 0 when the check holds, 1 otherwise.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

# NAL unit types that mark the start of a key frame's access unit, and the coded slices.
H264_PARAMETER_SETS = {7}  # SPS
H264_KEY_SLICES = {5}  # IDR
H264_SLICES = {1, 5}
H265_PARAMETER_SETS = {32}  # VPS
H265_KEY_SLICES = set(range(16, 24))  # IRAP: BLA, IDR, CRA
H265_SLICES = set(range(0, 10)) | H265_KEY_SLICES


def split_nal_units(data):
    """The NAL units of an Annex B byte stream, without start codes and trailing zero bytes."""
    units = []
    starts = [m.end() for m in re.finditer(b"\x00\x00\x01", data)]
    for i, start in enumerate(starts):
        end = starts[i + 1] - 3 if i + 1 < len(starts) else len(data)
        unit = data[start:end].rstrip(b"\x00")
        if unit:
            units.append(unit)
    return units


def nal_type(unit, codec):
    return (unit[0] >> 1) & 0x3F if codec == "h265" else unit[0] & 0x1F


def starts_picture(unit, codec):
    """A coded slice that is the first of its picture (first_mb_in_slice 0 / first_slice_segment_in_pic_flag)."""
    t = nal_type(unit, codec)
    if codec == "h265":
        return t in H265_SLICES and len(unit) > 2 and unit[2] & 0x80 != 0
    # first_mb_in_slice is ue(v): the value 0 is the single bit 1.
    return t in H264_SLICES and len(unit) > 1 and unit[1] & 0x80 != 0


def first_key_index(units, codec):
    """Index of the first NAL unit of the first key frame's access unit, or None."""
    params = H265_PARAMETER_SETS if codec == "h265" else H264_PARAMETER_SETS
    keys = H265_KEY_SLICES if codec == "h265" else H264_KEY_SLICES
    first_params = None
    for i, unit in enumerate(units):
        t = nal_type(unit, codec)
        if t in params and first_params is None:
            first_params = i
        if t in keys:
            return first_params if first_params is not None else i
        if t in (H265_SLICES if codec == "h265" else H264_SLICES):
            first_params = None  # parameter sets before a non-key picture do not start a key frame
    return None


def cyclic_match(sent, received):
    """The offset in `sent` from which `received` runs through `sent` repeated, or None; with the index of the
    first mismatch seen from the best offset (for the report)."""
    best = (None, -1)
    for offset, unit in enumerate(sent):
        if unit != received[0]:
            continue
        i = 0
        while i < len(received) and received[i] == sent[(offset + i) % len(sent)]:
            i += 1
        if i == len(received):
            return offset, None
        if i > best[1]:
            best = (offset, i)
    return None, best[1]


def check_nal(args):
    sent = split_nal_units(open(args.sent, "rb").read())
    try:
        received_all = split_nal_units(open(args.recv, "rb").read())
    except OSError as e:
        return False, "cannot read %s: %s" % (args.recv, e.strerror)
    if not sent:
        return False, "%s holds no NAL unit" % args.sent
    period = self_repeat(sent, NAL_REPEAT_WINDOW)
    if period is not None:
        return False, ("%s repeats a run of its NAL units %d units apart: a lost or doubled stretch would go "
                       "unseen" % (args.sent, period))
    start = first_key_index(received_all, args.codec)
    if start is None:
        return False, "%s: no key frame among %d NAL units" % (args.recv, len(received_all))
    received = received_all[start:]
    pictures = sum(1 for u in received if starts_picture(u, args.codec))
    offset, mismatch = cyclic_match(sent, received)
    if offset is None:
        return False, ("%s: from its first key frame (NAL unit %d) the NAL units differ from %s's at received NAL "
                       "unit %d" % (args.recv, start, args.sent, start + max(mismatch, 0)))
    if pictures < args.min_frames:
        return False, "%s: %d pictures from the first key frame on, fewer than %d" % (args.recv, pictures,
                                                                                      args.min_frames)
    return True, ("%s: %d pictures, %d NAL units from the first key frame on (%d before it) equal %s's NAL units "
                  "from its unit %d on, looped" % (args.recv, pictures, len(received), start, args.sent, offset))


def check_decode(args):
    fmt = ["-f", args.format] if args.format else []
    source, what = args.file, args.file
    if args.from_key_frame:
        codec = "h265" if args.format == "hevc" else "h264"
        try:
            units = split_nal_units(open(args.file, "rb").read())
        except OSError as e:
            return False, "cannot read %s: %s" % (args.file, e.strerror)
        start = first_key_index(units, codec)
        if start is None:
            return False, "%s: no key frame among %d NAL units" % (args.file, len(units))
        if start > 0:
            trimmed = tempfile.NamedTemporaryFile(suffix="." + codec, delete=False)
            trimmed.write(b"".join(b"\x00\x00\x00\x01" + u for u in units[start:]))
            trimmed.close()
            source, what = trimmed.name, "%s from its first key frame (NAL unit %d)" % (args.file, start)
    try:
        run = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-v", "error"] + fmt +
                             ["-i", source, "-f", "null", "-"], capture_output=True, text=True, timeout=120)
    finally:
        if source != args.file:
            os.unlink(source)
    errors = (run.stderr or "").strip()
    if run.returncode != 0 or errors:
        first = errors.splitlines()[0] if errors else "exit status %d" % run.returncode
        return False, "ffmpeg cannot decode %s cleanly: %s" % (what, first)
    return True, "ffmpeg decodes %s without an error" % what


def read_pair(args):
    sent = open(args.sent, "rb").read()
    try:
        received = open(args.recv, "rb").read()
    except OSError as e:
        return sent, None, "cannot read %s: %s" % (args.recv, e.strerror)
    if not sent:
        return sent, None, "%s is empty" % args.sent
    return sent, received, None


# Windows of the sent file looked up in the file looped: each must occur once, or the file repeats itself.
REPEAT_PROBES = 8
REPEAT_WINDOW = 64
NAL_REPEAT_WINDOW = 8


def self_repeat(data, window_size=REPEAT_WINDOW):
    """A distance at which `data` (bytes, or a list of NAL units), looped, repeats a window of itself, or None."""
    if len(data) < 2 * window_size:
        return None
    looped = data + data[:window_size - 1]
    windows = [tuple(looped[i:i + window_size]) for i in range(len(data))] if isinstance(data, list) else None
    for k in range(REPEAT_PROBES):
        at = k * len(data) // REPEAT_PROBES
        if windows is None:
            window = looped[at:at + window_size]
            before = looped.rfind(window, 0, at + window_size - 1)
            others = [i for i in (before, looped.find(window, at + 1)) if 0 <= i < len(data) and i != at]
        else:
            others = [i for i, w in enumerate(windows) if i != at and w == windows[at]]
        if others:
            return min(abs(i - at) for i in others)
    return None


def check_repeat(args):
    sent, received, error = read_pair(args)
    if error:
        return False, error
    period = self_repeat(sent)
    if period is not None:
        return False, ("%s repeats itself every %d bytes: a lost or doubled stretch of that length would go "
                       "unseen (make the sent file aperiodic, e.g. add noise)" % (args.sent, period))
    if len(received) < args.min_bytes:
        return False, "%s: %d bytes, fewer than %d" % (args.recv, len(received), args.min_bytes)
    looped = sent * (len(received) // len(sent) + 2)
    at = looped.find(received)
    if at < 0 or at >= len(sent):
        return False, "%s (%d bytes) is no contiguous part of %s repeated" % (args.recv, len(received), args.sent)
    return True, "%s: %d bytes equal %s repeated from its byte %d on" % (args.recv, len(received), args.sent, at)


def check_jpeg(args):
    sent, received, error = read_pair(args)
    if error:
        return False, error
    copies = len(received) // len(sent)
    if len(received) % len(sent) != 0:
        return False, "%s: %d bytes are no whole number of %d-byte copies of %s" % (args.recv, len(received),
                                                                                   len(sent), args.sent)
    for i in range(copies):
        if received[i * len(sent):(i + 1) * len(sent)] != sent:
            return False, "%s: frame %d differs from %s" % (args.recv, i, args.sent)
    if copies < args.min_frames:
        return False, "%s: %d frames, fewer than %d" % (args.recv, copies, args.min_frames)
    return True, "%s: %d frames, each equal to %s" % (args.recv, copies, args.sent)


def check_tone(args):
    run = subprocess.run(["sox", "-t", "raw", "-r", str(args.rate), "-e", "signed-integer", "-b", "16", "-c", "1",
                          args.file, "-n", "stat"], capture_output=True, text=True, timeout=120)
    if run.returncode != 0:
        return False, "sox cannot read %s: %s" % (args.file, (run.stderr.strip().splitlines() or [""])[-1])
    stats = {}
    for line in run.stderr.splitlines():
        name, _, value = line.partition(":")
        try:
            stats[name.strip()] = float(value.strip())
        except ValueError:
            pass
    freq = stats.get("Rough   frequency")
    rms = stats.get("RMS     amplitude", 0.0)
    seconds = stats.get("Length (seconds)", 0.0)
    if freq is None:
        return False, "sox gives no frequency for %s" % args.file
    if seconds < args.min_seconds:
        return False, "%s: %.1f s of audio, fewer than %g" % (args.file, seconds, args.min_seconds)
    if abs(freq - args.freq) > args.tolerance or rms < args.min_rms:
        return False, "%s: %.0f Hz at RMS %.3f over %.1f s, expected %g +- %g Hz at RMS >= %g" % (
            args.file, freq, rms, seconds, args.freq, args.tolerance, args.min_rms)
    return True, "%s: %.0f Hz at RMS %.3f over %.1f s" % (args.file, freq, rms, seconds)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="check", required=True)
    nal = sub.add_parser("nal")
    nal.add_argument("sent")
    nal.add_argument("recv")
    nal.add_argument("--codec", choices=["h264", "h265"], default="h264")
    nal.add_argument("--min-frames", type=int, default=100)
    dec = sub.add_parser("decode")
    dec.add_argument("file")
    dec.add_argument("--format", choices=["h264", "hevc", "mjpeg"])
    dec.add_argument("--from-key-frame", action="store_true")
    rep = sub.add_parser("repeat")
    rep.add_argument("sent")
    rep.add_argument("recv")
    rep.add_argument("--min-bytes", type=int, default=1)
    jpg = sub.add_parser("jpeg")
    jpg.add_argument("sent")
    jpg.add_argument("recv")
    jpg.add_argument("--min-frames", type=int, default=1)
    tone = sub.add_parser("tone")
    tone.add_argument("file")
    tone.add_argument("--rate", type=int, required=True)
    tone.add_argument("--freq", type=float, default=440.0)
    tone.add_argument("--tolerance", type=float, default=10.0)
    tone.add_argument("--min-rms", type=float, default=0.02)
    tone.add_argument("--min-seconds", type=float, default=0.0)
    args = ap.parse_args(argv)
    ok, text = {"nal": check_nal, "decode": check_decode, "repeat": check_repeat, "jpeg": check_jpeg,
                "tone": check_tone}[args.check](args)
    print(("ok " if ok else "FAIL ") + text)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
