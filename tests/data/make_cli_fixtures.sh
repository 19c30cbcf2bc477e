#!/usr/bin/env bash
# Makes the sources of the tessarine-cli end-to-end tests in folder $1:
#   Album/CD1/01 - Eins.flac, 02 - Zwei.flac   tagged 44.1 kHz/16-bit FLAC
#   Album/CD2/01 - Drei.flac                   tagged, with an embedded cover
#   Album/CD1/folder.jpg                       50 × 50 folder cover of CD1
#   Album/cover.jpg, Album/booklet.pdf         extras beside the disc folders
#   Album/Scans/back.png                       a folder with pictures only
#   single.wav                                 48 kHz/24-bit WAV
#   alac.m4a                                   44.1 kHz/16-bit Apple Lossless
#   loud.flac                                  full-scale square wave (overshoots)
#   Broken/01 - Gut.flac, 02 - Kaputt.flac     the second one is not audio
# Every track lasts one second or less. Needs sox, flac, metaflac, ffmpeg.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
rm -rf Album Broken single.wav alac.m4a loud.flac

mkdir -p Album/CD1 Album/CD2 Album/Scans Broken
quiet=(-q -V1)

ffmpeg -loglevel error -y -f lavfi -i color=c=red:s=64x48 -frames:v 1 Album/cover.jpg
ffmpeg -loglevel error -y -f lavfi -i color=c=yellow:s=50x50 -frames:v 1 Album/CD1/folder.jpg
ffmpeg -loglevel error -y -f lavfi -i color=c=blue:s=32x16 -frames:v 1 Album/Scans/back.png
ffmpeg -loglevel error -y -f lavfi -i color=c=green:s=40x30 -frames:v 1 embedded.png
printf '%%PDF-1.4\n%% booklet\n%%%%EOF\n' > Album/booklet.pdf

track() {  # file seconds frequency title number disc
  sox "${quiet[@]}" -n -r 44100 -b 16 -c 2 "$1" synth "$2" sine "$3" sine "$(($3 * 3 / 2))" vol 0.5
  metaflac --remove-all-tags --set-tag="TITLE=$4" --set-tag="ARTIST=Testensemble" \
    --set-tag="ALBUM=Probealbum" --set-tag="TRACKNUMBER=$5" --set-tag="DISCNUMBER=$6" "$1"
}
track "Album/CD1/01 - Eins.flac" 1 440 Eins 1 1
track "Album/CD1/02 - Zwei.flac" 0.5 660 Zwei 2 1
track "Album/CD2/01 - Drei.flac" 0.5 550 Drei 1 2
metaflac --import-picture-from="3|image/png|||embedded.png" "Album/CD2/01 - Drei.flac"
rm embedded.png

sox "${quiet[@]}" -n -r 48000 -b 24 -c 2 single.wav synth 0.5 sine 1000 vol 0.25
sox "${quiet[@]}" -n -r 44100 -b 16 -c 2 alac.wav synth 0.5 sine 330 vol 0.5
ffmpeg -loglevel error -y -i alac.wav -c:a alac alac.m4a
rm alac.wav
sox "${quiet[@]}" -D -n -r 44100 -b 16 -c 1 loud.flac synth 0.5 square 1000 norm 0

track "Broken/01 - Gut.flac" 0.3 440 Gut 1 1
printf 'this is not a FLAC file\n' > "Broken/02 - Kaputt.flac"
