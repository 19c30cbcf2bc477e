#!/usr/bin/env bash
# Makes the source of bench_end_to_end: a 5-minute stereo 44.1 kHz/24-bit
# FLAC, a music-like mix of tones with tremolo and pink noise, peaks near
# -2.5 dBFS. Usage: bench/make_bench_source.sh <file.flac> [seconds]
set -euo pipefail
out=$1
seconds=${2:-300}
sox -q -r 44100 -c 6 -n -b 24 -c 2 "$out" \
  synth "$seconds" sine 110 sine 277 sine 440 sine 1244 sine 3520 pinknoise \
  tremolo 3 40 \
  remix 1v0.3,2v0.2,3v0.15,6v0.2 2v0.25,4v0.2,5v0.1,6v0.2
