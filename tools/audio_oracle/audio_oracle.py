#!/usr/bin/python3
"""Reference computations for the audio DSP, written from the formulas of the algorithms (not from the library's
code), so that the tests compare two independent transcriptions bit for bit. Standard library only.

Single precision is reproduced by rounding every single-precision operation to float32 (one IEEE operation
computed in double and rounded once gives the float32 result).

Modes (files are raw little-endian):
  volume VOL IN.s16 OUT.s16          soft-clipped volume of 16-bit samples
  resample PLAN IN.s16 OUT.s16       PLAN like d160,u80,d5: down-sample 160 input samples, up-sample the next 80,
                                     ... through one shared filter state; outputs concatenated
  limiter N IN.f32 OUT.f32           successive limiter calls of N float samples, gain kept between calls
  jitter ARRIVALS.txt                arrival times in ms, one per line; prints "estimate_num di_bits vi_bits"
                                     (float32 bit patterns in hex) after each arrival
"""
import struct
import sys


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


# ---- limiter -------------------------------------------------------------------------------------------------

LIMITER_X = [f32(v) for v in (
    30057.296875, 30148.986328, 30240.675781, 30424.052734, 30607.429688, 30790.806641, 30974.183594,
    31157.560547, 31340.939453, 31524.316406, 31707.693359, 31891.070312, 32074.447266, 32257.824219,
    32441.201172, 32624.580078, 32807.957031, 32991.332031, 33174.710938, 33358.089844, 33541.464844,
    33724.843750, 33819.535156, 34009.539062, 34200.058594, 34389.816406, 34674.488281, 35054.375000,
    35434.863281, 35814.816406, 36195.167969, 36575.031250)]
LIMITER_M = [f32(v) for v in (
    -3.515235676e-07, -1.050251626e-06, -2.085213737e-06, -3.443004744e-06, -4.773849469e-06, -6.077375929e-06,
    -7.353257843e-06, -8.601219633e-06, -9.821013009e-06, -1.101243379e-05, -1.217532645e-05, -1.330956911e-05,
    -1.441507538e-05, -1.549179251e-05, -1.653970685e-05, -1.755882840e-05, -1.854918446e-05, -1.951086779e-05,
    -2.044398025e-05, -2.134862734e-05, -2.222496914e-05, -2.265374678e-05, -2.242570918e-05, -2.220122042e-05,
    -2.198020957e-05, -2.176260205e-05, -2.133731687e-05, -2.092481918e-05, -2.052459604e-05, -2.013615449e-05,
    -1.975903069e-05, -1.939277900e-05)]
LIMITER_Q = [f32(v) for v in (
    1.0105659, 1.0316318, 1.0629297, 1.1042392, 1.1449730, 1.1851096, 1.2246290, 1.2635125, 1.3017420, 1.3393006,
    1.3761733, 1.4123455, 1.4478040, 1.4825366, 1.5165322, 1.5497806, 1.5822722, 1.6139994, 1.6449550, 1.6751324,
    1.7045262, 1.7189866, 1.7112745, 1.7036397, 1.6960812, 1.6885977, 1.6738511, 1.6593913, 1.6452094, 1.6312975,
    1.6176474, 1.6042517)]


def limiter_gain(level):
    level = f32(level)
    if level <= f32(30057.297):
        return 1.0
    if level >= f32(36766.3):
        return f32(32768.0 / level)
    # The segment holding the level: the line of row k runs through x[k] and x[k+1]; row 31 continues it.
    k = 31
    for row in range(1, 32):
        if LIMITER_X[row] >= level:
            k = row - 1
            break
    return f32(f32(LIMITER_M[k] * level) + LIMITER_Q[k])


def clamp(v):
    return min(32767.0, max(-32768.0, v))


def limit(samples, last_gain):
    n = len(samples)
    s = n // 10
    gains = [last_gain]
    for k in range(10):
        peak = int(max(abs(v) for v in samples[k * s:(k + 1) * s]))
        gains.append(limiter_gain(peak))
    per_sample = []
    first = 0
    if gains[0] > gains[1]:
        # Attack: (1 - l/s)^8 x (g0 - g1) + g1 with l/s in floating point.
        drop = f32(gains[0] - gains[1])
        for l in range(s):
            rest = f32(1.0 - f32(l / s))
            rest2 = f32(rest * rest)
            rest4 = f32(rest2 * rest2)
            per_sample.append(f32(f32(f32(rest4 * rest4) * drop) + gains[1]))
        first = 1
    for j in range(first, 10):
        step = f32(f32(gains[j + 1] - gains[j]) / s)
        for l in range(s):
            per_sample.append(f32(gains[j] + f32(step * l)))
    per_sample += [gains[10]] * (n - 10 * s)
    return [clamp(f32(v * g)) for v, g in zip(samples, per_sample)], gains[10]


# ---- volume --------------------------------------------------------------------------------------------------

VOLUME_TABLE = [f32(v) for v in (
    0.057728, 0.057896, 0.058400, 0.059239, 0.060411, 0.061917, 0.063752, 0.065916, 0.068405, 0.071216, 0.074346,
    0.077789, 0.081543, 0.085601, 0.089960, 0.094612, 0.099552, 0.104774, 0.110270, 0.116035, 0.122060, 0.128337,
    0.134860, 0.141618, 0.148605, 0.155810, 0.163225, 0.170841, 0.178647, 0.186635, 0.194794, 0.203114, 0.211585,
    0.220196, 0.228938, 0.237798, 0.246768, 0.255835, 0.264989, 0.274220, 0.283516, 0.292867, 0.302262, 0.311690,
    0.321141, 0.330604, 0.340068, 0.349524, 0.358961, 0.368370, 0.377740, 0.387062, 0.396327, 0.405525, 0.414648,
    0.423688, 0.432635, 0.441482, 0.450222, 0.458847, 0.467351, 0.475726, 0.483967, 0.492068, 0.500025, 0.507831,
    0.515482, 0.522975, 0.530306, 0.537472, 0.544471, 0.551299, 0.557957, 0.564442, 0.570754, 0.576892, 0.582858,
    0.588651, 0.594273, 0.599726, 0.605013, 0.610134, 0.615095, 0.619897, 0.624546, 0.629045, 0.633400, 0.637615,
    0.641695, 0.645647, 0.649476, 0.653189, 0.656791, 0.660291, 0.663694, 0.667007, 0.670238, 0.673393, 0.676479,
    0.679503, 0.682472, 0.685393, 0.688271, 0.691113, 0.693923, 0.696708, 0.699472, 0.702218, 0.704950, 0.707671,
    0.710381, 0.713082, 0.715773, 0.718452, 0.721117, 0.723764, 0.726386, 0.728976, 0.731525, 0.734022, 0.736454,
    0.738806, 0.741061, 0.743198, 0.745195, 0.747027, 0.748667, 0.750082, 0.751238)]


def volume(samples, vol):
    if 99 <= vol <= 101:
        return list(samples)
    g = f32(f32(f32(f32(vol) * f32(1.1)) * f32(1.0 / 32768.0)) / 100.0)
    out = []
    for sample in samples:
        x = f32(sample * g)
        index = min(int(f32(32.0 * abs(x))), 128)  # past the table: its last entry
        y = f32(f32(1.0 - VOLUME_TABLE[index]) * x)
        if y >= 1.0:
            out.append(32767)
        elif y <= -1.0:
            out.append(-32768)
        elif y > 0.0:
            out.append(int(f32(f32(y * 32767.0) + 0.5)))
        else:
            out.append(int(f32(f32(y * 32768.0) - 0.5)))
    return out


# ---- half-band resamplers -------------------------------------------------------------------------------------

PATH_A = (12199, 37471, 60255)
PATH_B = (3284, 24441, 49528)


def allpass_path(u, coefficients, state, base):
    # Stage k: y = previous input of the stage + floor((u - previous output of the stage) x c / 65536).
    for k, c in enumerate(coefficients):
        y = state[base + k] + (((u - state[base + k + 1]) * c) >> 16)
        state[base + k] = u
        u = y
    state[base + 3] = u
    return u


def sat16(v):
    return max(-32768, min(32767, v))


def downsample(samples, state):
    out = []
    for i in range(len(samples) // 2):
        a = allpass_path(samples[2 * i] * 1024, PATH_A, state, 0)
        b = allpass_path(samples[2 * i + 1] * 1024, PATH_B, state, 4)
        out.append(sat16((a + b + 1024) >> 11))
    return out


def upsample(samples, state):
    out = []
    for u in samples:
        out.append(sat16((allpass_path(u * 1024, PATH_B, state, 0) + 512) >> 10))
        out.append(sat16((allpass_path(u * 1024, PATH_A, state, 4) + 512) >> 10))
    return out


# ---- jitter estimate ------------------------------------------------------------------------------------------

def jitter(arrivals):
    di, vi, count, last = f32(20.0), 0.0, 0, 0
    lines = []
    for arrival in arrivals:
        if last == 0:
            last = arrival
            lines.append((count, di, vi))
            continue
        d = f32(float((arrival - last) % (1 << 64)))
        early = count < 150
        count = (count + 1) & 0xFFFF
        a = None
        if f32(5.0 * di) > d:
            di = f32(di * 0.998002 + d * 0.001998)
            a = f32(0.9) if early else f32(0.998002)
        elif f32(100.0 * di) > d:
            di = f32(di * 0.9985 + d * 0.0015)
            a = f32(0.9) if early else f32(0.9985)
        if a is not None:
            vi = f32(f32(vi * a) + abs(f32(di - d)) * f32(1.0 - a))
        last = arrival
        lines.append((count, di, vi))
    return lines


def bits(v):
    return struct.unpack("<I", struct.pack("<f", v))[0]


# ---- files ----------------------------------------------------------------------------------------------------

def read_s16(path):
    data = open(path, "rb").read()
    return list(struct.unpack("<%dh" % (len(data) // 2), data[:len(data) // 2 * 2]))


def write_s16(path, samples):
    open(path, "wb").write(struct.pack("<%dh" % len(samples), *samples))


def main(argv):
    if len(argv) < 2 or argv[1] in ("-h", "--help"):
        print(__doc__)
        return 0
    mode = argv[1]
    if mode == "volume":
        write_s16(argv[4], volume(read_s16(argv[3]), int(argv[2])))
    elif mode == "resample":
        samples, state, out, at = read_s16(argv[3]), [0] * 8, [], 0
        for step in argv[2].split(","):
            n = int(step[1:])
            chunk = samples[at:at + n]
            at += n
            out += downsample(chunk, state) if step[0] == "d" else upsample(chunk, state)
        write_s16(argv[4], out)
    elif mode == "limiter":
        n = int(argv[2])
        data = open(argv[3], "rb").read()
        samples = [f32(v) for v in struct.unpack("<%df" % (len(data) // 4), data)]
        out, gain = [], 1.0
        for at in range(0, len(samples) - n + 1, n):
            limited, gain = limit(samples[at:at + n], gain)
            out += limited
        open(argv[4], "wb").write(struct.pack("<%df" % len(out), *out))
    elif mode == "jitter":
        arrivals = [int(line) for line in open(argv[2]) if line.strip()]
        for count, di, vi in jitter(arrivals):
            print("%d %08x %08x" % (count, bits(di), bits(vi)))
    else:
        print("unknown mode %s" % mode, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
