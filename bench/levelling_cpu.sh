#!/usr/bin/env bash
# CPU of the loudness levelling: four mpv programs side by side on the same file for 30 s each round (null output,
# timed), plain and with each filter chain the player gives libmpv; prints the CPU seconds (utime + stime) of each.
# Not part of CI.
#   bench/levelling_cpu.sh MEDIA-FILE [ROUNDS]
set -euo pipefail
media="${1:?media file}"
rounds="${2:-3}"
command -v mpv > /dev/null || { echo "mpv is needed (apt-get install mpv)" >&2; exit 1; }
tck=$(getconf CLK_TCK)
limiter="alimiter=limit=0.7943:attack=5:release=100:level=disabled"
chains=("" "lavfi=[volume=volume=12.00dB:precision=float]" "lavfi=[volume=volume=12.00dB:precision=float,$limiter]"
  "lavfi=[dynaudnorm=f=250:g=15:p=0.7943:m=10.00:r=0.1259,$limiter]")
names=("plain" "gain" "gain+limiter" "normaliser+limiter")
for ((r = 1; r <= rounds; r++)); do
  pids=()
  for i in "${!chains[@]}"; do
    mpv --no-config --really-quiet --vo=null --ao=null --length=30 ${chains[$i]:+"--af=${chains[$i]}"} "$media" &
    pids+=($!)
  done
  sleep 29.7
  line="round $r:"
  for i in "${!chains[@]}"; do
    line="$line ${names[$i]}=$(awk -v t="$tck" '{ print ($14 + $15) / t }' "/proc/${pids[$i]}/stat")"
  done
  echo "$line"
  wait
done
