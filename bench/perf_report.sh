#!/usr/bin/env bash
# The performance report: measures every figure of the goals table side by side in one run, for this build and
# (optionally) an older build to compare with, and rewrites the measured part of docs/performance.md. What stands
# below the line KEPT_MARK in the report (sections written by hand) is kept as it is.
#   bench/perf_report.sh [build-dir] [before-build-dir] [output, default docs/performance.md]
# Each build dir needs the targets Dalvira dalvira-cloud bare_window startup_bench join_error_bench
# plan_change_bench (and the libraries they open). Programs: mpv, awk.
# Environment: HEADLESS_SECONDS (90), WINDOW_SECONDS (120), STARTUP_RUNS (15), JOIN_RUNS (20), PLAN_RUNS (20).
set -euo pipefail
build="${1:-build}"
before="${2:-}"
report="${3:-docs/performance.md}"
headless_seconds="${HEADLESS_SECONDS:-90}"
window_seconds="${WINDOW_SECONDS:-120}"
startup_runs="${STARTUP_RUNS:-15}"
join_runs="${JOIN_RUNS:-20}"
plan_runs="${PLAN_RUNS:-20}"
KEPT_MARK='<!-- Below this line: sections written by hand, kept by bench/perf_report.sh. -->'

labels=(after)
dirs=("$build")
if [ -n "$before" ]; then
  labels=(before after)
  dirs=("$before" "$build")
fi
bins=()
for i in "${!dirs[@]}"; do
  for t in Dalvira dalvira-cloud bare_window startup_bench join_error_bench plan_change_bench; do
    [ -x "${dirs[$i]}/bin/$t" ] || { echo "build the target $t first (${dirs[$i]}/bin/$t missing)" >&2; exit 1; }
  done
  bins+=("$(cd "${dirs[$i]}/bin" && pwd)")
done
command -v mpv > /dev/null || { echo "mpv is needed (apt-get install mpv)" >&2; exit 1; }
describe() { git -C "$1/.." log -1 --format='%h %cd' --date=format:'%Y-%m-%d %H:%M' 2> /dev/null || echo "$1"; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2> /dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export QT_QPA_PLATFORM=offscreen DALVIRA_AUDIO_OUTPUT=null
loads=()
sample_load() { loads+=("$(cut -d' ' -f1-3 /proc/loadavg)"); }
home_env() { echo "HOME=$1 XDG_CONFIG_HOME=$1/config XDG_DATA_HOME=$1/data XDG_CACHE_HOME=$1/cache"; }
tck=$(getconf CLK_TCK)
cpu_s() { awk -v t="$tck" '{ print ($14 + $15) / t }' "/proc/$1/stat"; }
# CPU seconds of the process's threads named $2 (the loudness meter's: "loudness"); 0 when there is none.
thread_cpu_s() {
  local t sum=0
  for t in /proc/"$1"/task/*; do
    [ "$(cat "$t/comm" 2> /dev/null)" = "$2" ] || continue
    sum=$(awk -v s="$sum" -v t="$tck" '{ print s + ($14 + $15) / t }' "$t/stat" 2> /dev/null || echo "$sum")
  done
  echo "$sum"
}
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
libs_of() { awk '$6 ~ /\.so/ { print $6 }' "/proc/$1/maps" | sort -u; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# Per build: its own demo backend and a stored registration (the headless player registers with DEMO-1, then ends).
for i in "${!bins[@]}"; do
  d="$work/${labels[$i]}"
  mkdir -p "$d/home/config" "$d/home/data" "$d/home/cache"
  "${bins[$i]}/dalvira-cloud" --db "$d/cloud.sqlite" demo > /dev/null
  env $(home_env "$d/home") "${bins[$i]}/Dalvira" --local-cloud "$d/cloud.sqlite" --headless --code DEMO-1 \
    > "$d/register.txt" 2>&1 &
  rp=$!
  for _ in $(seq 150); do grep -q '^\[Dalvira\] registered' "$d/register.txt" && break; sleep 0.2; done
  kill -TERM "$rp"; wait "$rp" || true
  grep -q '^\[Dalvira\] registered' "$d/register.txt" ||
    { echo "registration failed (${labels[$i]})" >&2; cat "$d/register.txt" >&2; exit 1; }
  cat > "$d/first.sh" << EOS
#!/usr/bin/env bash
rm -rf "$d/first"; mkdir -p "$d/first/config" "$d/first/data" "$d/first/cache"
HOME="$d/first" XDG_CONFIG_HOME="$d/first/config" XDG_DATA_HOME="$d/first/data" XDG_CACHE_HOME="$d/first/cache" exec "${bins[$i]}/Dalvira" --local-cloud "$d/cloud.sqlite"
EOS
  cat > "$d/registered.sh" << EOS
#!/usr/bin/env bash
HOME="$d/home" XDG_CONFIG_HOME="$d/home/config" XDG_DATA_HOME="$d/home/data" XDG_CACHE_HOME="$d/home/cache" exec "${bins[$i]}/Dalvira" --local-cloud "$d/cloud.sqlite"
EOS
  chmod +x "$d"/*.sh
done
last=$((${#bins[@]} - 1))
mapfile -t media < <(find "$work/${labels[$last]}/media/demo" -name '*.mp3' | sort)
printf '#!/usr/bin/env bash\nexec "%s/bare_window"\n' "${bins[$last]}" > "$work/bare.sh"
chmod +x "$work/bare.sh"

# a. Cold start to first frame, every command alternating in one run of this build's startup_bench.
sample_load
startup_args=("bare window=$work/bare.sh")
for l in "${labels[@]}"; do
  startup_args+=("$l, first start (register)=$work/$l/first.sh" "$l, registered (player)=$work/$l/registered.sh")
done
"${bins[$last]}/startup_bench" "$startup_runs" "${startup_args[@]}" > "$work/startup.md"
sample_load
# The first table only: the marks' table below it names the commands again.
col_median() { awk -F'|' -v k="$1" '{ l = $2; gsub(/^ +| +$/, "", l) } l == k { gsub(/ /, "", $4); print $4; exit }' "$work/startup.md"; }
bare_med=$(col_median "bare window")

# b and c. Every build's player beside the mpv program on the same media, all at once; peak memory, CPU time and
# libraries at the end. $1: section name, $2: seconds, $3...: the player's arguments after --local-cloud DB.
run_beside_mpv() {
  local name="$1" seconds="$2"
  shift 2
  local procs=()
  for l in "${labels[@]}"; do
    local i
    for i in "${!labels[@]}"; do [ "${labels[$i]}" = "$l" ] && break; done
    env $(home_env "$work/$l/home") "${bins[$i]}/Dalvira" --local-cloud "$work/$l/cloud.sqlite" "$@" \
      > "$work/$l/$name.txt" 2> "$work/$l/$name.err" &
    procs+=($!)
  done
  mpv --no-config --ao=null --vo=null --no-video --really-quiet --loop-playlist=inf "${media[@]}" > /dev/null 2>&1 &
  procs+=($!)
  pids=("${procs[@]}")
  for ((s = 0; s < seconds; s += 10)); do sleep 10; sample_load; done
  local names=("${labels[@]}" mpv)
  for j in "${!procs[@]}"; do
    local p=${procs[$j]} n=${names[$j]}
    echo "$(status_kb "$p" VmHWM) $(status_kb "$p" VmRSS) $(cpu_s "$p") $(status_kb "$p" Threads) $(libs_of "$p" | wc -l) $(thread_cpu_s "$p" loudness)" \
      > "$work/$name.$n.fig"
    libs_of "$p" > "$work/$name.$n.libs"
  done
  kill -TERM "${procs[@]}"
  for p in "${procs[@]}"; do wait "$p" || true; done
  pids=()
  for l in "${labels[@]}"; do
    grep -q '^\[Player\] playback started' "$work/$l/$name.txt" ||
      echo "warning: $l did not report playback in the $name run" >&2
  done
}
fig() { awk -v c="$3" '{ print $c }' "$work/$1.$2.fig"; }
run_beside_mpv headless "$headless_seconds" --headless --autostart
run_beside_mpv window "$window_seconds" --autostart

# d. The engine's join error, e. plan change to engine update; each build's own bench.
for i in "${!bins[@]}"; do
  l=${labels[$i]}
  "${bins[$i]}/join_error_bench" "$join_runs" > "$work/$l/join.txt" 2>&1 || echo "join_error_bench failed" >> "$work/$l/join.txt"
  sample_load
  "${bins[$i]}/plan_change_bench" "$plan_runs" > "$work/$l/plan.txt" 2>&1 || echo "plan_change_bench failed" >> "$work/$l/plan.txt"
  sample_load
done
join_local() { awk '/^local file +[0-9]/ { print $6 }' "$work/$1/join.txt"; }
plan_median() { awk -F'|' '/^\| playlist edit/ { gsub(/ /, "", $4); print $4; exit }' "$work/$1/plan.txt"; }

# The goals: figure, how it is got per build, goal, "ratio" (≤ goal) or "ms" (< goal).
verdict() {
  awk -v r="$1" -v g="$2" -v u="$3" 'BEGIN {
    if (r == "" || r == "n/a") { print "not measured"; exit }
    if ((u == "×" && r <= g) || (u == " ms" && r < g)) printf "met"; else printf "**missed** by %.0f%%", (r / g - 1) * 100 }'
}
row() { # label goal unit values-per-build...
  local label="$1" goal="$2" unit="$3"
  shift 3
  local cells="" v
  for v in "$@"; do cells="$cells $v$unit |"; done
  local lastv="${!#}"
  echo "| $label |$cells ≤ $goal$unit | $(verdict "$lastv" "$goal" "$unit") |"
}
first_r=(); reg_r=(); head_r=(); win_r=(); cpu_r=(); plan_r=(); join_r=()
for l in "${labels[@]}"; do
  first_r+=("$(ratio "$(col_median "$l, first start (register)")" "$bare_med")")
  reg_r+=("$(ratio "$(col_median "$l, registered (player)")" "$bare_med")")
  head_r+=("$(ratio "$(fig headless "$l" 1)" "$(fig headless mpv 1)")")
  win_r+=("$(ratio "$(fig window "$l" 1)" "$(fig window mpv 1)")")
  cpu_r+=("$(ratio "$(fig window "$l" 3)" "$(fig window mpv 3)")")
  plan_r+=("$(plan_median "$l")")
  join_r+=("$(join_local "$l")")
done

new="$report.new"
mkdir -p "$(dirname "$report")"
{
  echo "# Performance"
  echo
  echo "Written by \`bench/perf_report.sh $build${before:+ $before}\` on $(date -u '+%Y-%m-%d %H:%M UTC')."
  for i in "${!labels[@]}"; do
    echo "- ${labels[$i]}: \`${dirs[$i]}\`, built from $(describe "${dirs[$i]}")."
  done
  echo
  echo "Machine: $(nproc) cores, $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo) RAM, $(uname -sr)."
  echo "Load average (1/5/15 min) sampled through the run: $(printf '%s; ' "${loads[@]}")"
  echo "The machine is shared with other work, so every comparison is measured side by side in the same run: the"
  echo "start-up commands alternate, the players of every build and mpv play at the same time."
  echo
  echo "## The goals"
  echo
  echo "| figure | $(printf '%s | ' "${labels[@]}")goal | ${labels[$last]} |"
  echo "|---|$(printf -- '---|%.0s' "${labels[@]}")---|---|"
  row "first frame, first start (registration screen) / bare window" 1.5 "×" "${first_r[@]}"
  row "first frame, registered (player screen) / bare window" 1.5 "×" "${reg_r[@]}"
  row "peak memory, \`--headless\` playing ${headless_seconds} s / mpv" 1.05 "×" "${head_r[@]}"
  row "peak memory, window playing ${window_seconds} s / mpv" 1.25 "×" "${win_r[@]}"
  row "CPU time, window playing ${window_seconds} s / mpv" 1.1 "×" "${cpu_r[@]}"
  row "plan edit by another process → engine on the new item, median" 30 " ms" "${plan_r[@]}"
  row "join error, local file, median |e|" 10 " ms" "${join_r[@]}"
  echo
  echo "Where the time and memory of a missed goal go, and what was done: [performance-notes.md](performance-notes.md)."
  echo
  echo "## a. Cold start to first frame"
  echo
  echo "\`QT_QPA_PLATFORM=offscreen\`, each build on its own demo backend seeded by its \`dalvira-cloud demo\`; \"first"
  echo "start\" has fresh XDG folders before every run (registration screen), \"registered\" a stored registration"
  echo "(player screen). Time from \`QProcess::start\` to the line \`[Dalvira] first frame\`; the commands alternate."
  echo
  cat "$work/startup.md"
  echo
  for name in headless window; do
    if [ "$name" = headless ]; then
      echo "## b. Memory and CPU of the headless player, ${headless_seconds} s"
      echo
      echo "\`DALVIRA_AUDIO_OUTPUT=null Dalvira --local-cloud DB --headless --autostart\` (stored registration) of each build and"
    else
      echo "## c. Memory and CPU of the window, ${window_seconds} s"
      echo
      echo "\`DALVIRA_AUDIO_OUTPUT=null QT_QPA_PLATFORM=offscreen Dalvira --local-cloud DB --autostart\` of each build and"
    fi
    echo "\`mpv --no-config --ao=null --vo=null --no-video --loop-playlist=inf\` on the same ${#media[@]} demo files, all at once."
    echo
    echo "| process | peak memory VmHWM kB | × mpv | RSS at end kB | CPU time s | × mpv | loudness meter CPU s | threads | libraries mapped |"
    echo "|---|---|---|---|---|---|---|---|---|"
    for n in "${labels[@]}" mpv; do
      echo "| $n | $(fig $name $n 1) | $(ratio "$(fig $name $n 1)" "$(fig $name mpv 1)") | $(fig $name $n 2) | $(fig $name $n 3) | $(ratio "$(fig $name $n 3)" "$(fig $name mpv 3)") | $(fig $name $n 6) | $(fig $name $n 4) | $(fig $name $n 5) |"
    done
    echo
    echo "Loudness meter CPU: the part of the CPU time spent by the player's thread named \`loudness\` (0 where there is"
    echo "none: mpv, or a build whose meter thread has no name)."
    echo
    echo "Libraries the ${labels[$last]} player maps that mpv does not:"
    echo
    echo '```'
    comm -23 <(xargs -n1 basename < "$work/$name.${labels[$last]}.libs" | sed 's/\.so.*//' | sort -u) \
      <(xargs -n1 basename < "$work/$name.mpv.libs" | sed 's/\.so.*//' | sort -u) | tr '\n' ' ' | fold -s -w 110
    echo
    echo '```'
    echo
  done
  echo "## d. The engine's join error"
  echo
  for l in "${labels[@]}"; do
    echo "$l, \`join_error_bench $join_runs\`:"
    echo
    echo '```'
    grep -v -E '^(local file|http \(Range\)) join [0-9]+:' "$work/$l/join.txt"
    echo '```'
    echo
  done
  echo "## e. Plan change to engine update, 1,000-song day"
  echo
  echo "PlayerVm fed by MusicVm over the embedded backend, scripted audio players; another connection removes the"
  echo "playing track, timed until PlayerVm names its successor."
  echo
  for l in "${labels[@]}"; do
    echo "$l, \`plan_change_bench $plan_runs\`:"
    echo
    grep -v '^edit ' "$work/$l/plan.txt"
    echo
  done
  echo "$KEPT_MARK"
  if [ -f "$report" ] && grep -qF "$KEPT_MARK" "$report"; then
    sed -n "/^$(printf '%s' "$KEPT_MARK" | sed 's/[][\.*^$/]/\\&/g')\$/,\$p" "$report" | tail -n +2
  fi
} > "$new"
mv "$new" "$report"
echo "wrote $report"
