#!/usr/bin/env python3.11
"""Writes the G.711 reference tables used by the tests, computed with Python 3.11's audioop (an independent
implementation of the same segment-form G.711). audioop is gone from Python 3.13, hence committed output.

Files (in the directory given as the only argument):
  alaw_encode.bin, ulaw_encode.bin: 65536 code bytes, index = the 16-bit sample as unsigned, little-endian order
  alaw_decode.bin, ulaw_decode.bin: 256 samples, int16 little-endian, index = the code byte
"""
import argparse
import struct
import warnings

warnings.simplefilter("ignore", DeprecationWarning)
import audioop  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out_dir", nargs="?", default=".")
    write_tables(parser.parse_args().out_dir)


def write_tables(out_dir: str) -> None:
    samples = b"".join(struct.pack("<h", (i if i < 32768 else i - 65536)) for i in range(65536))
    with open(f"{out_dir}/alaw_encode.bin", "wb") as f:
        f.write(audioop.lin2alaw(samples, 2))
    with open(f"{out_dir}/ulaw_encode.bin", "wb") as f:
        f.write(audioop.lin2ulaw(samples, 2))
    codes = bytes(range(256))
    with open(f"{out_dir}/alaw_decode.bin", "wb") as f:
        f.write(audioop.alaw2lin(codes, 2))
    with open(f"{out_dir}/ulaw_decode.bin", "wb") as f:
        f.write(audioop.ulaw2lin(codes, 2))


if __name__ == "__main__":
    main()
