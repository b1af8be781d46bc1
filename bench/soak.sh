#!/usr/bin/env bash
# A soak of the real program: `Dalvira --headless --autostart` on a fresh copy of the demo plan with the null
# audio output, for 30 minutes by default. Every 10 s it samples resident memory, open file descriptors and
# threads; at the end it prints the growth between the first and the last five minutes, and the events the
# player reported. Not part of CI.
#   bench/soak.sh [build-dir] [seconds] [csv-file]
set -euo pipefail
build="${1:-build}"
seconds="${2:-1800}"
csv="${3:-$build/soak.csv}"
player="$build/bin/Dalvira"
tool="$build/bin/dalvira-cloud"
[ -x "$player" ] && [ -x "$tool" ] || { echo "build Dalvira and dalvira-cloud first ($build/bin)" >&2; exit 1; }

work="$(mktemp -d)"
cleanup() {
  [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data"
export XDG_CACHE_HOME="$work/home/cache" DALVIRA_AUDIO_OUTPUT=null
mkdir -p "$HOME"
"$tool" --db "$work/cloud.sqlite" demo > /dev/null

"$player" --local-cloud "$work/cloud.sqlite" --headless --code DEMO-1 --autostart > "$work/out.txt" 2>&1 &
pid=$!

echo "seconds,rss_kb,fds,threads" > "$csv"
start=$(date +%s)
while :; do
  now=$(( $(date +%s) - start ))
  [ -d "/proc/$pid" ] || { echo "the player ended early:" >&2; tail -20 "$work/out.txt" >&2; exit 1; }
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
  fds=$(ls "/proc/$pid/fd" | wc -l)
  echo "$now,$rss,$fds,$threads" >> "$csv"
  [ "$now" -ge "$seconds" ] && break
  sleep 10
done
kill -TERM "$pid"
wait "$pid" && status=0 || status=$?
pid=

# Averages over the first and the last five minutes (or fifths of a shorter run).
window=$(( seconds >= 1500 ? 300 : seconds / 5 ))
awk -F, -v w="$window" -v total="$seconds" '
  NR == 1 { next }
  $1 >= 60 && $1 < 60 + w { fr += $2; ff += $3; ft += $4; fn++ }
  $1 > total - w        { lr += $2; lf += $3; lt += $4; ln++ }
  { if ($2 > peak) peak = $2 }
  END {
    if (!fn || !ln) { print "run too short to compare"; exit }
    printf "samples: %d over %d s (first window from 60 s, after start-up)\n", NR - 1, total
    printf "resident memory: %.0f kB -> %.0f kB (%+.1f%%), peak %d kB\n", fr/fn, lr/ln, (lr/ln - fr/fn) * 100 / (fr/fn), peak
    printf "file descriptors: %.1f -> %.1f\n", ff/fn, lf/ln
    printf "threads: %.1f -> %.1f\n", ft/fn, lt/ln
  }' "$csv"
echo "exit status after SIGTERM: $status"
echo "events: $(grep -c '^\[Dalvira\] playing:' "$work/out.txt") items played, $(grep -c '^\[Dalvira\] error:' "$work/out.txt") errors"
grep '^\[Dalvira\] error:' "$work/out.txt" | sort | uniq -c | head -5 || true
echo "samples in $csv"
