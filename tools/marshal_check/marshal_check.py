#!/usr/bin/python3
"""Independent decoder and encoder for the packet-record wire format.

Written from the wire rules alone: little-endian integers, no padding, no tags; every count is
an unsigned 16-bit little-endian value; byte strings and texts are a count and that many bytes
(texts carry no NUL on the wire and may hold any byte); vectors are a count and the elements;
nested records add no bytes of their own; an optional record or C string is a presence byte
(any non-zero value means present) and then its encoding, a C string ending with its NUL; a
NUL-terminated field in place has no count; conditional members are simply absent. Bytes after a
complete record are left alone.

Reads the corpus that marshal_corpus writes (one JSON object per line with the encoding, the
number of trailing bytes and the field values taken from memory), decodes every encoding and
compares it with the values, and encodes the values and compares that with the encoding.
"""

import argparse
import json
import subprocess
import sys


class Short(Exception):
    """The input ended inside a value."""


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise Short()
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def uint(self, n):
        return int.from_bytes(self.take(n), "little")

    def until_nul(self):
        end = self.data.find(b"\0", self.pos)
        if end < 0:
            raise Short()
        out = self.data[self.pos:end]
        self.pos = end + 1
        return out


def u16(v):
    return v.to_bytes(2, "little")


# ---- wire forms --------------------------------------------------------------------------
# Each form decodes from a Reader into a JSON-like value (given the members of the enclosing
# record decoded so far) and encodes such a value back into bytes.

class Uint:
    def __init__(self, size):
        self.size = size

    def decode(self, r, done):
        return r.uint(self.size)

    def encode(self, v, done):
        return v.to_bytes(self.size, "little")


class Raw:
    """Fixed number of bytes taken as they are (shown as hex)."""

    def __init__(self, size):
        self.size = size

    def decode(self, r, done):
        return r.take(self.size).hex()

    def encode(self, v, done):
        b = bytes.fromhex(v)
        assert len(b) == self.size
        return b


class Counted:
    """u16 count, then that many bytes: byte strings and texts."""

    def __init__(self, cap=0xFFFF):
        self.cap = cap

    def decode(self, r, done):
        n = r.uint(2)
        if n > self.cap:
            raise ValueError("count %d above capacity %d" % (n, self.cap))
        return r.take(n).hex()

    def encode(self, v, done):
        b = bytes.fromhex(v)
        return u16(len(b)) + b


class NulText:
    """Text and its NUL, no count."""

    def __init__(self, cap):
        self.cap = cap

    def decode(self, r, done):
        b = r.until_nul()
        if len(b) + 1 > self.cap:
            raise ValueError("text longer than its field")
        return b.hex()

    def encode(self, v, done):
        return bytes.fromhex(v) + b"\0"


class Present:
    """Presence byte, then the form when present."""

    def __init__(self, form):
        self.form = form

    def decode(self, r, done):
        return self.form.decode(r, done) if r.uint(1) else None

    def encode(self, v, done):
        return b"\0" if v is None else b"\1" + self.form.encode(v, done)


class Vector:
    """u16 count (at most cap), then the elements."""

    def __init__(self, elem, cap=0xFFFF):
        self.elem = elem
        self.cap = cap

    def decode(self, r, done):
        n = r.uint(2)
        if n > self.cap:
            raise ValueError("count %d above capacity %d" % (n, self.cap))
        return [self.elem.decode(r, {}) for _ in range(n)]

    def encode(self, v, done):
        return u16(len(v)) + b"".join(self.elem.encode(e, {}) for e in v)


class Repeat:
    """A fixed number of elements, no count."""

    def __init__(self, n, elem):
        self.n = n
        self.elem = elem

    def decode(self, r, done):
        return [self.elem.decode(r, {}) for _ in range(self.n)]

    def encode(self, v, done):
        assert len(v) == self.n
        return b"".join(self.elem.encode(e, {}) for e in v)


class Record:
    """Members in order; a member given as (name, form, test) travels only when test(done)."""

    def __init__(self, *members):
        self.members = members

    def decode(self, r, done):
        out = {}
        for name, form, *test in self.members:
            if test and not test[0](out):
                continue
            out[name] = form.decode(r, out)
        return out

    def encode(self, v, done):
        out = b""
        for name, form, *test in self.members:
            if test and not test[0](v):
                assert name not in v, name
                continue
            out += form.encode(v[name], v)
        return out


U8, U16, U32, U64 = Uint(1), Uint(2), Uint(4), Uint(8)
TEXT = BYTES = Counted()

U8_U32_PAIR = Record(("u8", U8), ("u32", U32))
INNER = Record(("a", U32), ("s", TEXT))

SCHEMAS = {
    "PPing1_v7": Record(
        ("cid", U32), ("uid", U32), ("seq", U16), ("version", U32),
        ("audio_stat", Vector(U8_U32_PAIR)), ("video_stat", Vector(U8_U32_PAIR)),
        ("ts", U64), ("additional_delay", U32)),
    "VideoPacket": Record(
        ("common", Record(("cid", U32), ("uid", U32), ("seq", U16), ("sent_ts", U16))),
        ("header", Record(("frame_seq", U32), ("n_pkts", U16), ("subseq", U16), ("video_type", U8),
                          ("codec", U8), ("flags", U8), ("protocol_version", U8), ("reserved", U32))),
        ("extension", Record(("tag", U16), ("contents", Vector(U32))),
         lambda done: done["header"]["reserved"] & 0x40 != 0),
        ("payload", BYTES)),
    "AllKinds": Record(
        ("i8", U8), ("i16", U16), ("i32", U32), ("i64", U64), ("i128", Raw(16)),
        ("f", U32), ("d", U64), ("v4", Raw(4)), ("v6", Raw(16)),
        ("ptr", Present(INNER)), ("ref", INNER), ("str", Present(NulText(0x10000))), ("st", INNER),
        ("fixed", Raw(5)), ("var", Counted(cap=8)), ("nil", NulText(12)),
        ("dbytes", BYTES), ("dstr", TEXT), ("farr", Repeat(3, U32)),
        ("varr", Vector(INNER, cap=4)), ("darr", Vector(INNER)), ("dint64", Vector(U64))),
    "str_str_pair_vector": Vector(Record(("str1", TEXT), ("str2", TEXT))),
    "i32_str_pair_vector": Vector(Record(("i32", U32), ("str", TEXT))),
    "i32_bytes_pair_vector": Vector(Record(("i32", U32), ("bytes", BYTES))),
    "i32_i16_pair_vector": Vector(Record(("i32", U32), ("i16", U16))),
    "i16_i16_bytes": Record(("i16_1", U16), ("i16_2", U16), ("bytes", BYTES)),
    "i32_i32_str": Record(("i32_1", U32), ("i32_2", U32), ("str", TEXT)),
    "i32_i32_i32_i32": Record(("i32_1", U32), ("i32_2", U32), ("i32_3", U32), ("i32_4", U32)),
    "int16_array": Vector(U16),
    "int64_array": Vector(U64),
    "uint8_vector_ref": BYTES,
}


def check_entry(entry):
    """Problems found with one corpus entry (empty when it checks out)."""
    schema = SCHEMAS[entry["type"]]
    wire = bytes.fromhex(entry["hex"])
    body_len = len(wire) - entry["trailing"]
    problems = []
    r = Reader(wire)
    try:
        value = schema.decode(r, {})
    except (Short, ValueError) as e:
        return ["does not decode: %r" % e]
    if r.pos != body_len:
        problems.append("decoding consumed %d bytes, the record has %d" % (r.pos, body_len))
    if value != entry["value"]:
        problems.append("decoded %s, expected %s" % (value, entry["value"]))
    encoded = schema.encode(entry["value"], {})
    if encoded != wire[:body_len]:
        problems.append("values encode to %s, the engine wrote %s" % (encoded.hex(), wire[:body_len].hex()))
    # Every cut short of the record must be refused.
    for cut in (0, body_len // 2, body_len - 1):
        if 0 <= cut < body_len:
            try:
                schema.decode(Reader(wire[:cut]), {})
                problems.append("decoded from only %d of %d bytes" % (cut, body_len))
            except (Short, ValueError):
                pass
    return problems


def read_hex_fixture(path):
    with open(path) as f:
        return bytes.fromhex("".join(line.split("#")[0] for line in f).replace(" ", "").replace("\n", ""))


PING_EXAMPLE = {"cid": 5, "uid": 7, "seq": 3, "version": 11, "audio_stat": [{"u8": 1, "u32": 200}],
                "video_stat": [], "ts": 258, "additional_delay": 0}


def check_fixtures(data_dir):
    """Problems with the hand-written ping fixtures, read by this decoder."""
    problems = []
    ping = read_hex_fixture(data_dir + "/marshal/pping1_v7.hex")
    r = Reader(ping)
    if SCHEMAS["PPing1_v7"].decode(r, {}) != PING_EXAMPLE or r.pos != 35 or len(ping) != 35:
        problems.append("pping1_v7.hex is not the example ping in 35 bytes")
    frame = read_hex_fixture(data_dir + "/marshal/pping1_v7_frame.hex")
    r = Reader(frame)
    head = Record(("length", U16), ("server_type", U16), ("uri", U16)).decode(r, {})
    if head != {"length": len(frame), "server_type": 1, "uri": 146} or frame[6:] != ping:
        problems.append("pping1_v7_frame.hex is not the framed ping: %s" % head)
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--generator", help="marshal_corpus program to run for the corpus")
    ap.add_argument("--corpus", help="read the corpus from this file instead")
    ap.add_argument("--count", type=int, default=100, help="records of each type to generate")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--data", help="also check the hand-written fixtures under this tests/data directory")
    args = ap.parse_args()
    if args.corpus:
        with open(args.corpus) as f:
            lines = f.read().splitlines()
    elif args.generator:
        out = subprocess.run([args.generator, "--count", str(args.count), "--seed", str(args.seed)],
                             check=True, capture_output=True, text=True, timeout=120)
        lines = out.stdout.splitlines()
    else:
        ap.error("give --generator or --corpus")

    passed = failed = 0
    types = set()
    for line in lines:
        entry = json.loads(line)
        types.add(entry["type"])
        problems = check_entry(entry)
        if problems:
            failed += 1
            if failed <= 10:
                print("%s %s:\n  %s" % (entry["type"], entry["hex"], "\n  ".join(problems)))
        else:
            passed += 1
    if args.data:
        for problem in check_fixtures(args.data):
            print(problem)
            failed += 1
    missing = set(SCHEMAS) - types
    if missing:
        print("corpus lacks types: %s" % ", ".join(sorted(missing)))
        failed += len(missing)
    print("marshal_check: %d passed, %d failed" % (passed, failed))
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
