#!/usr/bin/python3
"""Second, independent implementation of the PCM quantiser loop, in plain
Python floats (IEEE doubles), for a bit-exact check of the C++ loop.

The input is x_i = ((i * 40503 mod 65521) / 65521 - 0.5) * 2.2 (about a third
of it beyond full scale at gain 1), with a NaN at index 777 and +inf at 1500.
The noise-shaping filter uses the order-7 PCM design (band edge 24000/352800,
bound 10) as read from ntf_reference.txt; the C++ test builds its Ntf from the
same numbers. Feedback per sample: partial + (c1*e1 - a1*y1), where partial is
sum_{k=2..8} (c_k*e_k - a_k*y_k) summed in k order after the previous sample.

Writes quantize_reference.txt: one line per case
  <bits> <dither 0/1> <shaped 0/1> <seed> <gain> <count> <clipped> <fnv1a64 of the int32 LE stream> <first 8 outputs>
"""
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
M = (1 << 64) - 1


def splitmix(seed):
    s = seed
    while True:
        s = (s + 0x9E3779B97F4A7C15) & M
        z = s
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M
        yield z ^ (z >> 31)


def rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & M


def xoshiro(seed):
    g = splitmix(seed)
    s = [next(g) for _ in range(4)]
    while True:
        r = (rotl((s[0] + s[3]) & M, 23) + s[0]) & M
        t = (s[1] << 17) & M
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = rotl(s[3], 45)
        yield r


def round_half_away(w):
    if math.isnan(w) or math.isinf(w):
        return w
    t = float(math.trunc(w))
    if abs(w - t) >= 0.5:
        t += math.copysign(1.0, w)
    return t


def pcm_ntf():
    lines = open(os.path.join(HERE, "ntf_reference.txt")).read().splitlines()
    for i, line in enumerate(lines):
        f = line.split()
        if f[0] == "case" and f[1] == "7" and float(f[3]) == 10.0:
            b = [float(v) for v in lines[i + 2].split()[1:]]
            a = [float(v) for v in lines[i + 3].split()[1:]]
            return b, a
    raise SystemExit("PCM case missing")


def make_input(n):
    x = [((i * 40503 % 65521) / 65521.0 - 0.5) * 2.2 for i in range(n)]
    x[777] = float("nan")
    x[1500] = float("inf")
    return x


def quantize(x, bits, dither, shaped, seed, gain, b, a):
    scale = float(2 ** (bits - 1))
    lo, hi = -scale, scale - 1.0
    c = [0.0] * 9
    ak = [0.0] * 9
    if shaped:
        for k in range(1, len(b)):
            c[k] = b[k] - a[k]
            ak[k] = a[k]
    e = [0.0] * 9  # e[1] most recent
    y = [0.0] * 9
    partial = 0.0
    rng = xoshiro(seed)
    out = []
    clipped = 0
    for xn in x:
        fb = partial + (c[1] * e[1] - ak[1] * y[1]) if shaped else 0.0
        inp = (gain * xn) * scale
        v = fb + inp if shaped else inp
        w = v
        if dither:
            u1 = (next(rng) >> 11) * 2.0**-53
            u2 = (next(rng) >> 11) * 2.0**-53
            w = (u1 - u2) + v
        q0 = round_half_away(w)
        if q0 >= lo and q0 <= hi:
            q = q0
        else:
            clipped += 1
            q = hi if q0 > hi else lo
        out.append(int(q))
        if shaped:
            err = q - v
            if not math.isfinite(err):
                err = 0.0
            err = min(max(err, -2.0), 2.0)
            e = [0.0, err] + e[1:8]
            y = [0.0, fb] + y[1:8]
            s = 0.0
            for k in range(2, 9):
                s += c[k] * e[k] - ak[k] * y[k]
            partial = s
    return out, clipped


def fnv1a64(values):
    h = 0xCBF29CE484222325
    for byte in b"".join(struct.pack("<i", v) for v in values):
        h = ((h ^ byte) * 0x100000001B3) & M
    return h


CASES = [
    (24, 1, 1, 0x5EED, 0.3),
    (24, 0, 1, 0x5EED, 0.3),
    (24, 1, 0, 0x5EEE, 0.3),
    (16, 1, 1, 0x5EEF, 1.0),
    (32, 0, 1, 7, 0.45),
]


def main():
    b, a = pcm_ntf()
    x = make_input(20000)
    with open(os.path.join(HERE, "quantize_reference.txt"), "w") as f:
        for bits, dither, shaped, seed, gain in CASES:
            out, clipped = quantize(x, bits, dither, shaped, seed, gain, b, a)
            first = " ".join(str(v) for v in out[:8])
            f.write(f"{bits} {dither} {shaped} {seed} {gain!r} {len(out)} {clipped} "
                    f"{fnv1a64(out)} {first}\n")


if __name__ == "__main__":
    main()
