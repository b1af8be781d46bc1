#!/usr/bin/env bash
# CPU of the window while it plays: `Dalvira --autostart` (offscreen, null audio output, stored registration on a
# fresh demo backend) for a number of seconds, beside the mpv program on the same media. Several builds can be
# compared: each gets its own backend and home, and all of them run at the same time in every round, so that
# they share the machine's load. Prints a Markdown table. Not part of CI.
#   bench/window_cpu.sh SECONDS ROUNDS LABEL=BUILD-DIR [LABEL=BUILD-DIR ...]
# "steady" is the CPU used from 20 s after the start to the end, so that start-up does not hide the rendering.
set -euo pipefail
seconds="${1:?seconds}"
rounds="${2:?rounds}"
shift 2
[ $# -ge 1 ] || { echo "give at least one LABEL=BUILD-DIR" >&2; exit 1; }
command -v mpv > /dev/null || { echo "mpv is needed (apt-get install mpv)" >&2; exit 1; }
settle=20
[ "$seconds" -gt "$settle" ] || { echo "run longer than ${settle} s" >&2; exit 1; }

labels=()
bins=()
for spec in "$@"; do
  label="${spec%%=*}"
  dir="${spec#*=}"
  for t in Dalvira dalvira-cloud; do
    [ -x "$dir/bin/$t" ] || { echo "build the target $t first ($dir/bin/$t missing)" >&2; exit 1; }
  done
  labels+=("$label")
  bins+=("$(cd "$dir/bin" && pwd)")
done

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export QT_QPA_PLATFORM=offscreen DALVIRA_AUDIO_OUTPUT=null
tck=$(getconf CLK_TCK)
cpu_s() { awk -v t="$tck" '{ print ($14 + $15) / t }' "/proc/$1/stat"; }
home_env() { echo "HOME=$1 XDG_CONFIG_HOME=$1/config XDG_DATA_HOME=$1/data XDG_CACHE_HOME=$1/cache"; }

# One backend and one registered home per build.
for i in "${!bins[@]}"; do
  mkdir -p "$work/$i/home/config" "$work/$i/home/data" "$work/$i/home/cache"
  "${bins[$i]}/dalvira-cloud" --db "$work/$i/cloud.sqlite" demo > /dev/null
  env $(home_env "$work/$i/home") "${bins[$i]}/Dalvira" --local-cloud "$work/$i/cloud.sqlite" --headless \
    --code DEMO-1 > "$work/$i/register.txt" 2>&1 &
  rp=$!
  for _ in $(seq 100); do grep -q '^\[Dalvira\] registered' "$work/$i/register.txt" && break; sleep 0.2; done
  kill -TERM "$rp"; wait "$rp" || true
  grep -q '^\[Dalvira\] registered' "$work/$i/register.txt" || { echo "registration failed (${labels[$i]})" >&2; exit 1; }
done
mapfile -t media < <(find "$work/0/media/demo" -name '*.mp3' | sort)

declare -A total steady
for ((r = 1; r <= rounds; r++)); do
  procs=()
  for i in "${!bins[@]}"; do
    env $(home_env "$work/$i/home") "${bins[$i]}/Dalvira" --local-cloud "$work/$i/cloud.sqlite" --autostart \
      > "$work/$i/run$r.txt" 2> "$work/$i/run$r.err" &
    procs+=($!)
  done
  mpv --no-config --ao=null --vo=null --no-video --really-quiet --loop-playlist=inf "${media[@]}" > /dev/null 2>&1 &
  procs+=($!)
  pids=("${procs[@]}")
  sleep "$settle"
  declare -A early
  for p in "${procs[@]}"; do early[$p]=$(cpu_s "$p"); done
  sleep $((seconds - settle))
  for j in "${!procs[@]}"; do
    p=${procs[$j]}
    now=$(cpu_s "$p")
    total[$r,$j]=$now
    steady[$r,$j]=$(awk -v a="$now" -v b="${early[$p]}" 'BEGIN { printf "%.2f", a - b }')
  done
  kill -TERM "${procs[@]}"
  for p in "${procs[@]}"; do wait "$p" || true; done
  pids=()
  for i in "${!bins[@]}"; do
    grep -q '^\[Player\] playback started' "$work/$i/run$r.txt" ||
      echo "warning: ${labels[$i]} did not report playback in round $r" >&2
  done
done

names=("${labels[@]}" mpv)
echo "| process | round | CPU s over ${seconds} s | CPU s from ${settle} s to the end | steady CPU % of one core |"
echo "|---|---|---|---|---|"
for j in "${!names[@]}"; do
  for ((r = 1; r <= rounds; r++)); do
    pct=$(awk -v s="${steady[$r,$j]}" -v d="$((seconds - settle))" 'BEGIN { printf "%.2f", s * 100 / d }')
    echo "| ${names[$j]} | $r | ${total[$r,$j]} | ${steady[$r,$j]} | $pct |"
  done
done
echo
echo "Medians over the rounds:"
echo
echo "| process | CPU s over ${seconds} s | steady CPU s | steady CPU % of one core |"
echo "|---|---|---|---|"
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for j in "${!names[@]}"; do
  t=$(for ((r = 1; r <= rounds; r++)); do echo "${total[$r,$j]}"; done | median)
  s=$(for ((r = 1; r <= rounds; r++)); do echo "${steady[$r,$j]}"; done | median)
  pct=$(awk -v s="$s" -v d="$((seconds - settle))" 'BEGIN { printf "%.2f", s * 100 / d }')
  echo "| ${names[$j]} | $t | $s | $pct |"
done
