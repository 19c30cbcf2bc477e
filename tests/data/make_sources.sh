#!/usr/bin/env bash
# Makes the small source files under sources/ that the decoding and tag tests
# read. Every file holds 0.05 s of a quiet two-tone signal, so the whole set
# stays far below 1 MB. Needs sox, flac, metaflac, ffmpeg and python3.
# Usage: tests/data/make_sources.sh   (rewrites tests/data/sources/)
set -euo pipefail
cd "$(dirname "$0")"
out=sources
rm -rf "$out"
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
tone() { # tone <rate> <bits> <encoding> <file>
  sox -n -r "$1" -b "$2" -e "$3" -c 2 "$4" synth 0.05 sine 440 sine 660 gain -12
}

# Two small pictures: an 8x8 PNG (front) and a 6x4 JPEG (back).
ff -f lavfi -i color=c=red:s=8x8 -frames:v 1 "$tmp/front.png"
ff -f lavfi -i color=c=blue:s=6x4 -frames:v 1 "$tmp/back.jpg"

# --- FLAC, 16 and 24 bit, with Vorbis comments and pictures ---
tone 44100 16 signed-integer "$tmp/s16.wav"
tone 48000 24 signed-integer "$tmp/s24.wav"
flac -s -f -o "$out/tagged16.flac" "$tmp/s16.wav"
flac -s -f --no-padding -o "$out/plain24.flac" "$tmp/s24.wav" 2>/dev/null
metaflac --remove-all-tags \
  --set-tag="TITLE=Erster Titel" \
  --set-tag="ARTIST=Anna" \
  --set-tag="ARTIST=Bert" \
  --set-tag="ARTIST=Anna" \
  --set-tag="TRACKNUMBER=07" \
  --set-tag="DISCNUMBER=1/2" \
  --set-tag="DATE=2001-02-03" \
  --set-tag="YEAR=2001" \
  --set-tag="REPLAYGAIN_TRACK_GAIN=-3.00 dB" \
  --set-tag="replaygain_album_range=5" \
  --set-tag="my_ReplayGain_x=1" \
  --set-tag="REPLAYGAI=kept" \
  --set-tag="DESCRIPTION=Beschreibung" \
  --set-tag="COMMENT=Kommentar" \
  --set-tag="lower key-with_9=klein" \
  --set-tag="odd.key=dropped" \
  --import-picture-from="3|image/png|front||$tmp/front.png" \
  --import-picture-from="4|image/jpeg|back||$tmp/back.jpg" \
  "$out/tagged16.flac"
# A third picture of type 0 (other) with an empty MIME type, which metaflac
# cannot write: one PICTURE block (FLAC format, big-endian fields) added as
# the last metadata block.
python3 - "$tmp/front.png" "$out/tagged16.flac" <<'PY'
import struct, sys
image = open(sys.argv[1], 'rb').read()
flac = bytearray(open(sys.argv[2], 'rb').read())
body = struct.pack('>III', 0, 0, 0) + struct.pack('>IIII', 0, 0, 0, 0)
body += struct.pack('>I', len(image)) + image
pos = 4
while True:
    last = flac[pos] & 0x80
    length = int.from_bytes(flac[pos + 1:pos + 4], 'big')
    if last:
        flac[pos] &= 0x7F
        end = pos + 4 + length
        break
    pos += 4 + length
block = bytes([0x80 | 6]) + len(body).to_bytes(3, 'big') + body
open(sys.argv[2], 'wb').write(bytes(flac[:end]) + block + bytes(flac[end:]))
PY
# The same file with an upper-case extension, with none, and named only by
# a dot and an extension.
cp "$out/tagged16.flac" "$out/UPPER.FLAC"
cp "$out/plain24.flac" "$out/noextension"
cp "$out/plain24.flac" "$out/.flac"

# A FLAC whose audio is damaged in the middle of a frame (frame CRC fails).
flac -s -f --no-padding -o "$tmp/corrupt.flac" "$tmp/s16.wav"
python3 - "$tmp/corrupt.flac" "$out/corrupt.flac" <<'PY'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
pos = 4  # skip the metadata blocks to the first audio frame
while True:
    last = data[pos] & 0x80
    pos += 4 + int.from_bytes(data[pos + 1:pos + 4], 'big')
    if last:
        break
middle = pos + (len(data) - pos) // 2
for i in range(middle, middle + 16):
    data[i] ^= 0x5A
open(sys.argv[2], 'wb').write(data)
PY

# --- WAV: 16/24/32-bit integer, 32-bit float, RF64; one with ID3v2 and INFO ---
cp "$tmp/s16.wav" "$out/s16.wav"
tone 44100 24 signed-integer "$out/s24.wav"
tone 44100 32 signed-integer "$out/s32.wav"
tone 44100 32 floating-point "$out/f32.wav"
ff -i "$tmp/s24.wav" -c:a pcm_s24le -rf64 always "$out/rf64.wav"
# id3_info.wav: an INFO list written by ffmpeg, then an "id3 " chunk with a
# hand-built ID3v2.4 tag (text frames, a ReplayGain TXXX, a user field and
# two pictures, one without MIME type).
ff -i "$tmp/s16.wav" -c:a pcm_s16le \
  -metadata title="Titel aus INFO" -metadata artist="ID3 Artist" -metadata track=5 \
  "$tmp/info.wav"
python3 - "$tmp/info.wav" "$tmp/front.png" "$tmp/back.jpg" "$out/id3_info.wav" <<'PY'
import struct, sys
wav = bytearray(open(sys.argv[1], 'rb').read())
front = open(sys.argv[2], 'rb').read()
back = open(sys.argv[3], 'rb').read()
def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])
def frame(fid, body):
    return fid.encode() + syncsafe(len(body)) + b'\0\0' + body
def text(fid, value):
    return frame(fid, b'\x03' + value.encode())
def txxx(desc, value):
    return frame('TXXX', b'\x03' + desc.encode() + b'\0' + value.encode())
def apic(mime, kind, data):
    return frame('APIC', b'\x03' + mime.encode() + b'\0' + bytes([kind]) + b'\0' + data)
frames = (text('TIT2', 'Titel aus ID3') + text('TPE1', 'ID3 Artist') + text('TRCK', '05/09')
          + txxx('REPLAYGAIN_TRACK_GAIN', '-2.00 dB') + txxx('MOOD', 'ruhig')
          + apic('', 3, front) + apic('image/jpeg', 4, back))
tag = b'ID3\x04\x00\x00' + syncsafe(len(frames)) + frames
chunk = b'id3 ' + struct.pack('<I', len(tag)) + tag + (b'\0' if len(tag) % 2 else b'')
wav += chunk
wav[4:8] = struct.pack('<I', len(wav) - 8)
open(sys.argv[4], 'wb').write(wav)
PY

# --- AIFF 16-bit with an ID3v2 chunk holding tags and two pictures ---
ff -i "$tmp/s16.wav" -i "$tmp/front.png" -i "$tmp/back.jpg" \
  -map 0:a -map 1:v -map 2:v -c:a pcm_s16be -c:v copy -write_id3v2 1 \
  -metadata title="AIFF Titel" -metadata album="AIFF Album" \
  -metadata:s:v:0 comment="Cover (front)" -metadata:s:v:1 comment="Cover (back)" \
  "$out/tagged.aiff"

# --- MP4: Apple Lossless with tags and a cover, AAC ---
ff -i "$tmp/s16.wav" -i "$tmp/front.png" -map 0:a -map 1:v -c:a alac -c:v copy \
  -disposition:v attached_pic \
  -metadata title="ALAC Titel" -metadata artist="ALAC Artist" -metadata track=3/12 \
  -metadata disc=1/2 -metadata date=1999 \
  "$out/alac.m4a"
ff -i "$tmp/s16.wav" -c:a aac -b:a 64k "$out/aac.m4a"

# --- MP3 ---
ff -i "$tmp/s16.wav" -c:a libmp3lame -b:a 64k "$out/lossy.mp3"

du -sh "$out"
