#!/usr/bin/python3
"""Recomputes the media packet encryption vectors of crypto_check byte for byte.

Independent of the library: the ciphers come from Python's cryptography package (AES-ECB, AES-XTS,
AES-GCM and SM4), the key derivations from the openssl command (bytes-to-key through `openssl enc -P`,
PBKDF2 through `openssl kdf`), each cross-checked against Python's hashlib.

    check_vectors.py --tool path/to/crypto_check     run the tool and check what it writes
    check_vectors.py vectors.jsonl                   check a file the tool wrote

Prints one line per failed vector and ends with "N passed, M failed"; exits 1 when M > 0.
"""
import argparse
import base64
import binascii
import hashlib
import json
import string
import struct
import subprocess
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

# mode -> (cipher, key bytes, IV bytes, digest of the one-pass derivation; None: salted PBKDF2)
MODES = {
    1: ("xts", 32, 16, "sha1"),
    2: ("ecb", 16, 0, "md5"),
    3: ("xts", 64, 16, "sha1"),
    4: ("sm4", 16, 0, None),
    5: ("gcm", 16, 12, "sha1"),
    6: ("gcm", 32, 12, "sha1"),
    7: ("gcm", 16, 12, None),
    8: ("gcm", 32, 12, None),
}
NAMES = {1: "AES-128-XTS", 2: "AES-128-ECB", 3: "AES-256-XTS", 4: "SM4-128-ECB",
         5: "AES-128-GCM", 6: "AES-256-GCM", 7: "AES-128-GCM2", 8: "AES-256-GCM2"}


class Refused(Exception):
    pass


def openssl(*args):
    return subprocess.run(["openssl", *args], check=True, capture_output=True).stdout.decode()


_v1_cache = {}


def bytes_to_key(km, digest, need):
    """OpenSSL's EVP_BytesToKey with one iteration and no salt; the first 48 bytes come from openssl."""
    key = (km, digest)
    if key not in _v1_cache:
        out = openssl("enc", "-aes-256-cbc", "-md", digest, "-nosalt", "-P", b"-pass", b"pass:" + km)
        fields = dict(line.replace(" ", "").split("=", 1) for line in out.splitlines() if "=" in line)
        from_openssl = bytes.fromhex(fields["key"] + fields["iv"])
        stream, d = b"", b""
        while len(stream) < 80:
            d = hashlib.new(digest, d + km).digest()
            stream += d
        if stream[:48] != from_openssl:
            raise AssertionError("hashlib and openssl disagree on the bytes-to-key stream")
        _v1_cache[key] = stream
    return _v1_cache[key][:need]


_v2_cache = {}


def pbkdf2(km, salt, need):
    key = (km, salt, need)
    if key not in _v2_cache:
        out = openssl("kdf", "-keylen", str(need), "-kdfopt", "digest:SHA256", "-kdfopt", "hexpass:" + km.hex(),
                      "-kdfopt", "hexsalt:" + salt.hex(), "-kdfopt", "iter:1000", "PBKDF2")
        derived = bytes.fromhex(out.strip().replace(":", ""))
        if derived != hashlib.pbkdf2_hmac("sha256", km, salt, 1000, need):
            raise AssertionError("hashlib and openssl disagree on PBKDF2")
        _v2_cache[key] = derived
    return _v2_cache[key]


def strtoul_byte(pair):
    """C's strtoul(pair, NULL, 16) on a two-byte text, cut to a byte: blanks and a sign are skipped, and
    reading stops at the first byte that is not a hex digit."""
    hexdigits = b"0123456789abcdefABCDEF"
    i = 0
    while i < len(pair) and pair[i] in b" \t\n\v\f\r":
        i += 1
    negative = False
    if i < len(pair) and pair[i] in b"+-":
        negative = pair[i] == ord("-")
        i += 1
    value = 0
    while i < len(pair) and pair[i] in hexdigits:
        value = value * 16 + int(chr(pair[i]), 16)
        i += 1
    return (-value if negative else value) & 0xFF


def salt_bytes(text, salt_type):
    """The 32 salt bytes by salt type; a salt that is missing, or not what its type says, is refused."""
    if text is None:
        raise Refused("no salt")
    raw = text.encode()
    if salt_type is None or salt_type == "SHA256":
        return hashlib.sha256(raw).digest()
    if salt_type == "MD5":
        return hashlib.md5(raw).digest() + bytes(16)
    if salt_type == "HEX":
        if not raw:
            raise Refused("empty hex")
        out = bytearray(32)
        filled = 0
        for i in range(0, len(raw) - 1, 2):
            if filled == 32:
                break
            out[filled] = strtoul_byte(raw[i:i + 2])
            filled += 1
        if len(raw) % 2 == 1 and filled < 32:
            out[filled] = strtoul_byte(raw[-1:] + b"0")
        return bytes(out)
    if salt_type == "BASE64":
        try:
            decoded = base64.b64decode(raw, validate=True)
        except binascii.Error:
            raise Refused("not base64")
        if len(decoded) > 32:
            raise Refused("base64 too long")
        return decoded + bytes(32 - len(decoded))
    return bytes(32)


def word_swap(b):
    """This system's SM4 reads and writes its 32-bit words little-endian."""
    return b"".join(b[i:i + 4][::-1] for i in range(0, len(b), 4))


def sm4_key(km):
    h = 0
    for c in km:
        h = (h * 31 + (c - 256 if c > 127 else c)) & (2 ** 64 - 1)
    return bytes(x for k in range(8) for x in (((h >> 8 * k) & 255) >> 4, (h >> 8 * k) & 15))


def encrypt(v):
    mode = v["mode"]
    kind, keyl, ivl, digest = MODES[mode]
    km = bytes.fromhex(v["app_id"]) + bytes.fromhex(v["channel"]) + bytes.fromhex(v["master_key"])
    plain = bytes.fromhex(v["plain"])
    n = len(plain)
    server_ts = ((v["sent_ts"] + v["server_ts"] - v["local_ts"]) // 1000) & 0xFFFFFFFF
    header = struct.pack(">IHHH", server_ts, v["seq"], n, sum(plain) & 0xFFFF)
    if kind == "sm4":
        if n == 0:
            raise Refused("nothing to pad")
        pad = 16 - n % 16
        e = Cipher(algorithms.SM4(word_swap(sm4_key(km))), modes.ECB()).encryptor()
        return header + word_swap(e.update(word_swap(plain + bytes([pad]) * pad)) + e.finalize())
    if digest is None:
        material = pbkdf2(km, salt_bytes(v["salt"], v["salt_type"]), keyl + ivl)
    else:
        material = bytes_to_key(km, digest, keyl + ivl)
    key, iv = material[:keyl], material[keyl:]
    padded = plain + bytes(-n % 16)
    if kind == "ecb":
        e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
        return header + e.update(padded + b"\x10" * 16) + e.finalize()
    if kind == "xts":
        if n == 0:
            raise Refused("XTS needs at least one block")
        e = Cipher(algorithms.AES(key), modes.XTS(iv)).encryptor()
        return header + e.update(padded) + e.finalize()
    return header + AESGCM(key).encrypt(iv, padded, struct.pack("<IH", v["uid"], v["seq"]))


def check(v):
    """None when the vector is right, else what is wrong."""
    if NAMES.get(v["mode"]) != v["mode_name"]:
        return "mode name"
    try:
        if MODES[v["mode"]][3] is None and MODES[v["mode"]][0] == "gcm":
            salt_bytes(v["salt"], v["salt_type"])
    except Refused as why:
        return None if v["result"] == "setup_refused" else "setup should be refused (%s)" % why
    if v["result"] == "setup_refused":
        return "setup refused"
    try:
        expected = encrypt(v)
    except Refused as why:
        return None if v["result"] == "refused" else "should be refused (%s)" % why
    if v["result"] != "ok":
        return "refused, expected %s" % expected.hex()
    if v["wire"] != expected.hex():
        return "wire\n  got      %s\n  expected %s" % (v["wire"], expected.hex())
    if not v["round_trip"]:
        return "the library did not decrypt its own packet"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("vectors", nargs="?", help="file written by crypto_check")
    parser.add_argument("--tool", help="run this crypto_check and check its output")
    args = parser.parse_args()
    if args.tool:
        text = subprocess.run([args.tool], check=True, capture_output=True).stdout.decode()
    elif args.vectors:
        with open(args.vectors) as f:
            text = f.read()
    else:
        parser.error("give a vector file or --tool")
    passed = failed = 0
    for line in text.splitlines():
        if not line.strip():
            continue
        v = json.loads(line)
        problem = check(v)
        if problem is None:
            passed += 1
        else:
            failed += 1
            print("vector %d (%s, %d bytes, salt %s %r): %s" % (
                v["index"], v["mode_name"], len(v["plain"]) // 2, v["salt_type"], v["salt"], problem))
    if passed + failed == 0:
        print("no vectors")
        return 1
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
