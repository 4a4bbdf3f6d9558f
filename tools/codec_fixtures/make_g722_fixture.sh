#!/usr/bin/env bash
# Writes the G.722 reference fixture with FFmpeg's own G.722 encoder and decoder (an independent implementation):
#   signal.s16  1 s of 16 kHz mono 16-bit PCM (a chirp plus noise, generated deterministically)
#   ffmpeg.g722 FFmpeg's 64 kbit/s encoding of it; ffmpeg_decoded.s16 FFmpeg's decoding of that.
set -euo pipefail
if [ "${1:-}" = "--help" ] || [ $# -ne 1 ]; then echo "usage: $0 OUT_DIR"; exit 0; fi
out=$1
python3 - "$out/signal.s16" <<'PY'
import math, struct, sys
state = 12345
samples = []
for i in range(16000):
    state = (state * 1103515245 + 12345) & 0x7FFFFFFF
    noise = (state >> 16) % 2001 - 1000
    t = i / 16000.0
    chirp = 12000 * math.sin(2 * math.pi * (100 * t + 3500 * t * t))
    samples.append(max(-32768, min(32767, int(chirp) + noise)))
open(sys.argv[1], "wb").write(struct.pack("<%dh" % len(samples), *samples))
PY
ffmpeg -v error -y -f s16le -ar 16000 -ac 1 -i "$out/signal.s16" -c:a g722 -f g722 "$out/ffmpeg.g722"
ffmpeg -v error -y -f g722 -i "$out/ffmpeg.g722" -f s16le -ar 16000 -ac 1 "$out/ffmpeg_decoded.s16"
