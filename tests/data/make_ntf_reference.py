#!/usr/bin/python3
"""Independent reference designs for the noise-transfer-function tests.

Zeros from scipy's Gauss-Legendre nodes, poles from scipy's analog
Butterworth prototype (prewarped cutoff) mapped by scipy's bilinear transform,
and the peak magnitude from scipy's freqz_zpk on the 2 049-point grid 0..pi;
the cutoff is bisected 200 times between 1e-6 and 0.999*pi, keeping the largest
cutoff whose peak does not exceed the bound.

Writes ntf_reference.txt next to this script. Each case is a block:
  case <order> <band_edge> <hinf>
  x <Legendre roots, descending>
  b <numerator, highest power first>
  a <denominator, highest power first>
  peak <largest |H| on the grid>
"""
import os

import numpy as np
from scipy import signal, special

CASES = [
    (1, 20000 / 2822400, 1.45),
    (2, 20000 / 2822400, 1.45),
    (7, 20000 / 2822400, 1.45),
    (7, 24000 / 352800, 10.0),
    (5, 20000 / 5644800, 1.5),
    (8, 20000 / 11289600, 2.0),
]
GRID = np.linspace(0.0, np.pi, 2049)


def design(order, band_edge, hinf):
    x, _ = special.roots_legendre(order)
    x = np.sort(x)[::-1]
    zeros = np.exp(1j * 2.0 * np.pi * band_edge * x)
    _, proto, _ = signal.buttap(order)
    lo, hi = 1e-6, 0.999 * np.pi
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        omega = 2.0 * np.tan(mid / 2.0)
        _, poles, _ = signal.bilinear_zpk([], proto * omega, 1.0, fs=1.0)
        _, h = signal.freqz_zpk(zeros, poles, 1.0, worN=GRID)
        with np.errstate(invalid="ignore"):
            peak = np.nanmax(np.abs(h))
        if peak > hinf:
            hi = mid
        else:
            lo = mid
    return x, np.poly(zeros).real, np.poly(poles).real, peak


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ntf_reference.txt")
    with open(out, "w") as f:
        for order, band_edge, hinf in CASES:
            x, b, a, peak = design(order, band_edge, hinf)
            f.write(f"case {order} {band_edge!r} {hinf!r}\n")
            for name, values in (("x", x), ("b", b), ("a", a), ("peak", [peak])):
                f.write(name + " " + " ".join(repr(float(v)) for v in values) + "\n")


if __name__ == "__main__":
    main()
