#!/bin/sh
# Makes the small cover images used by the cover search tests: real encoder
# output of known pixel size (confirmed by ffprobe), as an independent check
# of the header walk.
set -eu
cd "$(dirname "$0")"
ffmpeg -v error -y -f lavfi -i color=c=red:s=38x22 -frames:v 1 -q:v 5 baseline_38x22.jpg
ffmpeg -v error -y -f lavfi -i color=c=blue:s=42x18 -frames:v 1 rgb_42x18.png
for f in baseline_38x22.jpg rgb_42x18.png; do
  ffprobe -v error -show_entries stream=width,height -of csv=p=0:s=x "$f"
done
