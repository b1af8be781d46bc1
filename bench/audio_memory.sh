#!/usr/bin/env bash
# Peak resident memory of a headless process playing one file to its end through the libmpv audio player,
# beside the mpv program playing the same file, both with the null audio output.
#   bench/audio_memory.sh [build-dir] [seconds]
set -euo pipefail
build="${1:-build}"
seconds="${2:-20}"
bench="$build/bin/audio_player_bench"
[ -x "$bench" ] || { echo "build the audio_player_bench target first ($bench missing)" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
sox -n -r 44100 -c 2 -b 16 "$work/tone.wav" synth "$seconds" sine 1000 vol 0.5
lame --quiet -b 192 "$work/tone.wav" "$work/tone.mp3"

peak() { # prints "peak_kB wall" of a command
  /usr/bin/time -v "$@" 2> "$work/time.txt" > /dev/null
  local kb wall
  kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time.txt")
  echo "$kb $wall"
}

read -r ours ours_wall < <(peak "$bench" play-file "$work/tone.mp3")
read -r theirs theirs_wall < <(peak mpv --no-config --ao=null --vo=null --no-video --really-quiet "$work/tone.mp3")
printf '%-40s %8s kB  (wall %s)\n' "adapter (audio_player_bench play-file)" "$ours" "$ours_wall"
printf '%-40s %8s kB  (wall %s)\n' "mpv --no-config --ao=null" "$theirs" "$theirs_wall"
