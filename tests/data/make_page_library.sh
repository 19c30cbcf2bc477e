#!/usr/bin/env bash
# Makes the small tagged music library of the browser-page tests in folder $1:
#   Musik/Anna Berg – Morgenlicht/         three tracks, cover.jpg (amber gradient)
#   Musik/Carl Dorn – Nachtfahrt/          two tracks, cover.png (blue gradient)
#   Musik/Querbeet/                        two tracks by two artists from two albums, no cover
#   Musik/Lange Nacht/                     a short track, then one of 20 s: a DSD job that runs long
#                                          enough to cancel, while the album's folder is in the output
#   Musik/<img src=x onerror=alert(1)>/    hostile folder name, track with a hostile title
#   Musik/" onmouseover="x/                hostile folder name
#   Sammlung/Alpha … Zulu, Ähre, 7 Zwerge  27 empty album folders, none under X (tiles, the A–Z bar)
# Tracks are 44.1 kHz/16-bit stereo FLAC of 0.2 to 0.5 s (except the long one), tagged
# with TITLE, ARTIST, ALBUM and TRACKNUMBER. Needs sox, metaflac and ffmpeg.
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
rm -rf Musik Sammlung
quiet=(-q -V1)

track() {  # file seconds frequency title artist album number
  sox "${quiet[@]}" -n -r 44100 -b 16 -c 2 "$1" synth "$2" sine "$3" sine "$(($3 * 5 / 4))" vol 0.4 fade 0 "$2" 0.05
  metaflac --remove-all-tags --set-tag="TITLE=$4" --set-tag="ARTIST=$5" --set-tag="ALBUM=$6" \
    --set-tag="TRACKNUMBER=$7" "$1"
}
cover() {  # file first-colour second-colour
  ffmpeg -loglevel error -y -f lavfi -i "gradients=s=240x240:c0=$2:c1=$3:x0=0:y0=0:x1=240:y1=240:nb_colors=2:seed=1" \
    -frames:v 1 "$1"
}

a="Musik/Anna Berg – Morgenlicht"
mkdir -p "$a"
track "$a/01 Erstes Licht.flac" 0.4 440 "Erstes Licht" "Anna Berg" "Morgenlicht" 1
track "$a/02 Tau.flac" 0.3 523 "Tau" "Anna Berg" "Morgenlicht" 2
track "$a/03 Über den Feldern.flac" 0.5 587 "Über den Feldern" "Anna Berg" "Morgenlicht" 3
cover "$a/cover.jpg" 0xE8A33D 0x7A2E1F

c="Musik/Carl Dorn – Nachtfahrt"
mkdir -p "$c"
track "$c/01 Autobahn bei Nacht.flac" 0.3 330 "Autobahn bei Nacht" "Carl Dorn" "Nachtfahrt" 1
track "$c/02 Ankunft.flac" 0.2 392 "Ankunft" "Carl Dorn" "Nachtfahrt" 2
cover "$c/cover.png" 0x1F4E8C 0x3BB3A4

m="Musik/Querbeet"
mkdir -p "$m"
track "$m/01 Sommer.flac" 0.2 494 "Sommer" "Ela Fink" "Jahreszeiten" 1
track "$m/02 Winter.flac" 0.2 370 "Winter" "Gustav Holm" "Kälte" 2

l="Musik/Lange Nacht"
mkdir -p "$l"
track "$l/01 Dämmerung.flac" 0.2 262 "Dämmerung" "Ida Kern" "Lange Nacht" 1
track "$l/02 Lange Nacht.flac" 20 220 "Lange Nacht" "Ida Kern" "Lange Nacht" 2

x='Musik/<img src=x onerror=alert(1)>'
mkdir -p "$x"
track "$x/01 Falle.flac" 0.2 660 '<img src=y onerror=alert(2)>' '" onfocus="alert(3)' "<b>Falle</b>" 1

y='Musik/" onmouseover="x'
mkdir -p "$y"
track "$y/01 Maus.flac" 0.2 880 "Maus" "' onmouseover='alert(4)" "Maus" 1

for name in Alpha Bravo Charlie Delta Echo Foxtrot Golf Hotel India Juliett Kilo Lima Mike November Oscar Papa \
    Quebec Romeo Sierra Tango Uniform Victor Whiskey Yankee Zulu Ähre "7 Zwerge"; do
  mkdir -p "Sammlung/$name"
done
