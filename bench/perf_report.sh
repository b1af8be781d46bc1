#!/usr/bin/env bash
# The performance report: measures side by side in one run and writes docs/performance.md.
#   bench/perf_report.sh [build-dir] [seconds for the memory/CPU run, default 120] [output, default docs/performance.md]
# Needs the targets Dalvira dalvira-cloud bare_window startup_bench join_error_bench plan_change_bench, and the
# programs mpv, awk. Optional: SOAK_SUMMARY=file (the output of bench/soak.sh) and WINDOW_CPU_SUMMARY=file (the
# output of bench/window_cpu.sh with its notes) are copied into the report.
set -euo pipefail
build="${1:-build}"
seconds="${2:-120}"
report="${3:-docs/performance.md}"
bin="$build/bin"
for t in Dalvira dalvira-cloud bare_window startup_bench join_error_bench plan_change_bench; do
  [ -x "$bin/$t" ] || { echo "build the target $t first ($bin/$t missing)" >&2; exit 1; }
done
command -v mpv > /dev/null || { echo "mpv is needed (apt-get install mpv)" >&2; exit 1; }
bin="$(cd "$bin" && pwd)"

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

# A fresh home: XDG dirs under $1.
fresh_home() {
  mkdir -p "$1/config" "$1/data" "$1/cache"
  echo "HOME=$1 XDG_CONFIG_HOME=$1/config XDG_DATA_HOME=$1/data XDG_CACHE_HOME=$1/cache"
}

"$bin/dalvira-cloud" --db "$work/cloud.sqlite" demo > /dev/null
db="$work/cloud.sqlite"

# A stored registration: the headless player registers with DEMO-1 once, then ends.
reg_home="$work/registered"
env $(fresh_home "$reg_home") "$bin/Dalvira" --local-cloud "$db" --headless --code DEMO-1 > "$work/register.txt" 2>&1 &
rp=$!
for _ in $(seq 100); do grep -q '^\[Dalvira\] registered' "$work/register.txt" && break; sleep 0.2; done
kill -TERM "$rp"; wait "$rp" || true
grep -q '^\[Dalvira\] registered' "$work/register.txt" || { echo "registration failed" >&2; cat "$work/register.txt" >&2; exit 1; }

# a. Cold start to first frame. The unregistered home is emptied before every run by a wrapper.
sample_load
cat > "$work/dalvira-first.sh" << EOS
#!/usr/bin/env bash
rm -rf "$work/first"; mkdir -p "$work/first/config" "$work/first/data" "$work/first/cache"
HOME="$work/first" XDG_CONFIG_HOME="$work/first/config" XDG_DATA_HOME="$work/first/data" XDG_CACHE_HOME="$work/first/cache" exec "$bin/Dalvira" --local-cloud "$db"
EOS
cat > "$work/dalvira-registered.sh" << EOS
#!/usr/bin/env bash
HOME="$reg_home" XDG_CONFIG_HOME="$reg_home/config" XDG_DATA_HOME="$reg_home/data" XDG_CACHE_HOME="$reg_home/cache" exec "$bin/Dalvira" --local-cloud "$db"
EOS
cat > "$work/bare.sh" << EOS
#!/usr/bin/env bash
exec "$bin/bare_window"
EOS
chmod +x "$work"/*.sh
runs=15
startup_cmd="startup_bench $runs 'bare window=$work/bare.sh' 'Dalvira, first start (register)=$work/dalvira-first.sh' 'Dalvira, registered (player)=$work/dalvira-registered.sh'"
"$bin/startup_bench" "$runs" "bare window=$work/bare.sh" "Dalvira, first start (register)=$work/dalvira-first.sh" \
  "Dalvira, registered (player)=$work/dalvira-registered.sh" > "$work/startup.md"
sample_load

# b. Memory and CPU over $seconds: Dalvira --autostart (window, registered) beside the mpv program, at once.
mapfile -t media < <(find "$work/media/demo" -name '*.mp3' | sort)
env $(fresh_home "$reg_home") "$bin/Dalvira" --local-cloud "$db" --autostart > "$work/dalvira-run.txt" 2> "$work/dalvira-run.err" &
dp=$!; pids+=("$dp")
mpv --no-config --ao=null --vo=null --no-video --really-quiet --loop-playlist=inf "${media[@]}" > /dev/null 2>&1 &
mp=$!; pids+=("$mp")
tck=$(getconf CLK_TCK)
cpu_s() { awk -v t="$tck" '{ print ($14 + $15) / t }' "/proc/$1/stat"; }
hwm_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
for ((i = 0; i < seconds; i += 10)); do sleep 10; sample_load; done
d_cpu=$(cpu_s "$dp"); d_hwm=$(hwm_kb "$dp"); d_rss=$(rss_kb "$dp"); d_thr=$(awk '/^Threads:/ {print $2}' "/proc/$dp/status")
m_cpu=$(cpu_s "$mp"); m_hwm=$(hwm_kb "$mp"); m_rss=$(rss_kb "$mp"); m_thr=$(awk '/^Threads:/ {print $2}' "/proc/$mp/status")
d_libs=$(awk '$6 ~ /\.so/ { print $6 }' "/proc/$dp/maps" | sort -u | wc -l)
m_libs=$(awk '$6 ~ /\.so/ { print $6 }' "/proc/$mp/maps" | sort -u | wc -l)
awk '$6 ~ /\.so/ { print $6 }' "/proc/$dp/maps" | sort -u > "$work/d.libs"
awk '$6 ~ /\.so/ { print $6 }' "/proc/$mp/maps" | sort -u > "$work/m.libs"
kill -TERM "$dp" "$mp"; wait "$dp" || true; wait "$mp" || true; pids=()
played=$(grep -c -E '^\[(Player|Dalvira)\]' "$work/dalvira-run.txt" || true)
sample_load

# c. The engine's join error.
join_cmd="join_error_bench 20"
"$bin/join_error_bench" 20 > "$work/join.txt" 2>&1 || echo "join_error_bench failed" >> "$work/join.txt"
sample_load
# d. Plan change to engine update on the 1,000-song day.
plan_cmd="plan_change_bench 20"
"$bin/plan_change_bench" 20 > "$work/plan.txt" 2>&1 || echo "plan_change_bench failed" >> "$work/plan.txt"
sample_load

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { if (r <= t) printf "met (%.2f× ≤ %.2f×)", r, t; else printf "**missed** by %.0f%% (%.2f× > %.2f×)", (r / t - 1) * 100, r, t }'; }
bare_med=$(awk -F'|' '/^\| bare window/ { print $4 }' "$work/startup.md")
first_med=$(awk -F'|' '/^\| Dalvira, first start/ { print $4 }' "$work/startup.md")
reg_med=$(awk -F'|' '/^\| Dalvira, registered/ { print $4 }' "$work/startup.md")
mem_ratio=$(ratio "$d_hwm" "$m_hwm"); cpu_ratio=$(ratio "$d_cpu" "$m_cpu")
first_ratio=$(ratio "$first_med" "$bare_med"); reg_ratio=$(ratio "$reg_med" "$bare_med")

mkdir -p "$(dirname "$report")"
{
  echo "# Performance"
  echo
  echo "Written by \`bench/perf_report.sh $build $seconds\` on $(date -u '+%Y-%m-%d %H:%M UTC')."
  echo
  echo "Machine: $(nproc) cores, $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo) RAM, $(uname -sr)."
  echo "Load average (1/5/15 min) sampled through the run: $(printf '%s; ' "${loads[@]}")"
  echo "The machine is shared with other builds, so every comparison below is measured side by side in the same run."
  echo
  echo "## a. Cold start to first frame"
  echo
  echo "\`QT_QPA_PLATFORM=offscreen\`, demo backend seeded by \`dalvira-cloud demo\`; \"first start\" has fresh XDG"
  echo "folders before every run (registration screen), \"registered\" a stored registration (player screen)."
  echo "Time from \`QProcess::start\` to the line \`[Dalvira] first frame\` on standard output; runs alternate."
  echo "Command: \`$startup_cmd\`"
  echo
  cat "$work/startup.md"
  echo
  echo "- Target Dalvira ≤ 1.5× the bare window (medians): first start $(verdict "$first_ratio" 1.5); registered $(verdict "$reg_ratio" 1.5)."
  echo
  echo "## b. Memory and CPU while playing, ${seconds} s"
  echo
  echo "Both at once on the same demo media ($(echo "${#media[@]}") files), null audio output, then SIGTERM."
  echo "- \`DALVIRA_AUDIO_OUTPUT=null QT_QPA_PLATFORM=offscreen Dalvira --local-cloud DB --autostart\` (stored registration)"
  echo "- \`mpv --no-config --ao=null --vo=null --no-video --really-quiet --loop-playlist=inf media/demo/*.mp3\`"
  echo
  echo "| process | peak memory VmHWM kB | RSS at end kB | CPU time (utime+stime) s | threads | shared libraries mapped |"
  echo "|---|---|---|---|---|---|"
  echo "| Dalvira | $d_hwm | $d_rss | $d_cpu | $d_thr | $d_libs |"
  echo "| mpv | $m_hwm | $m_rss | $m_cpu | $m_thr | $m_libs |"
  echo
  echo "- Memory target ≤ 1.1× mpv: $(verdict "$mem_ratio" 1.1)."
  echo "- CPU target ≤ 1.2× mpv: $(verdict "$cpu_ratio" 1.2)."
  echo "- Dalvira's standard output during the run ($played engine/state lines):"
  echo
  echo '```'
  grep -E '^\[(Player|Dalvira)\]' "$work/dalvira-run.txt" | head -12
  echo '```'
  echo
  echo "Libraries Dalvira maps that mpv does not (names only):"
  echo
  echo '```'
  comm -23 <(xargs -n1 basename < "$work/d.libs" | sed 's/\.so.*//' | sort -u) <(xargs -n1 basename < "$work/m.libs" | sed 's/\.so.*//' | sort -u) | tr '\n' ' ' | fold -s -w 110
  echo
  echo '```'
  echo
  echo "## c. The engine's join error"
  echo
  echo "Command: \`$join_cmd\`"
  echo
  echo '```'
  grep -v -E '^(local file|http \(Range\)) join [0-9]+:' "$work/join.txt"
  echo '```'
  echo
  echo "## d. Plan change to engine update, 1,000-song day"
  echo
  echo "Command: \`$plan_cmd\` (PlayerVm fed by MusicVm through feedScheduleToEngine over the embedded backend, scripted"
  echo "audio players; another connection removes the playing track, timed until PlayerVm names its successor)."
  echo
  grep -v '^edit ' "$work/plan.txt"
  echo
  if [ -n "${WINDOW_CPU_SUMMARY:-}" ] && [ -f "$WINDOW_CPU_SUMMARY" ]; then
    echo "## e. The window's CPU, builds side by side (bench/window_cpu.sh)"
    echo
    cat "$WINDOW_CPU_SUMMARY"
    echo
  fi
  if [ -n "${SOAK_SUMMARY:-}" ] && [ -f "$SOAK_SUMMARY" ]; then
    echo "## Soak (bench/soak.sh)"
    echo
    echo '```'
    cat "$SOAK_SUMMARY"
    echo '```'
    echo
  fi
  # The analysis of the figures is kept by hand beside the report.
  notes="$(dirname "$report")/performance-notes.md"
  [ -f "$notes" ] && echo "See [performance-notes.md](performance-notes.md) for why targets are missed and what was changed."
} > "$report.new"
mv "$report.new" "$report"
echo "wrote $report"
