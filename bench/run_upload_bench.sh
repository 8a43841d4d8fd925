#!/usr/bin/env bash
# Upload throughput, CPU and memory of the real program receiving over loopback, against socat and curl, pair by
# pair; then the per-file cost of many small files and of many files of one name.
# Usage: bench/run_upload_bench.sh [SIZE_MIB (4096)] [RUNS (5)] [MANY (1000)] [SAME (5000)]
# Needs the build in $ZD_BUILD_DIR (default: build/). Runs itself in its own network namespace.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${ZD_BENCH_INNER:-}" ]; then
  export ZD_BENCH_INNER=1
  exec "$root/scripts/in-netns" "$(readlink -f "$0")" "$@"
fi
size_mib=${1:-4096}
runs=${2:-5}
many_count=${3:-1000}
same_count=${4:-5000}
build=${ZD_BUILD_DIR:-$root/build}
bin=$build/bench/zd_upload_bench
program=$build/zephyrdrop
for f in "$bin" "$program"; do [ -x "$f" ] || { echo "missing $f (build first)" >&2; exit 1; }; done
unset XDG_CONFIG_HOME
port=8765  # the program's own port; this namespace is ours alone
port_socat=19000
token=bench-token-bench-token-bench-token-bench-t
sender_id=0badcafe-0000-4000-8000-000000000001
socat_sizes=(65536 262144 1048576)
hz=$(getconf CLK_TCK)

work=/dev/shm/zd-upload-bench.$$
disk_home=/var/tmp/zd-upload-bench-disk.$$
tmpfs_home=$work/home
mkdir -p "$work" "$disk_home" "$tmpfs_home"
program_pid=
cleanup() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true
  rm -rf "$work" "$disk_home"
}
trap cleanup EXIT

src=$work/source.bin
echo "# preparing ${size_mib} MiB source in $src" >&2
head -c $((size_mib * 1048576)) /dev/urandom >"$src"
bytes=$(stat -c %s "$src")

now() { date +%s.%N; }
wait_listening() {
  for _ in $(seq 1 1000); do
    if [ -n "$(ss -Hltn "sport = :$1")" ]; then return 0; fi
    sleep 0.01
  done
  echo "nothing listens on $1" >&2
  return 1
}
# The real program with its window (offscreen), HOME=$1, paired with the bench sender. Waits for /status.
start_program() {
  rm -rf "$1/Downloads" "$1/.config"
  mkdir -p "$1/Downloads/Zephyrdrop"
  HOME=$1 "$bin" seed
  HOME=$1 XDG_RUNTIME_DIR=$work QT_QPA_PLATFORM=offscreen "$program" >"$work/program.out" 2>&1 &
  program_pid=$!
  program_home=$1
  for _ in $(seq 1 1000); do
    curl -fs -o /dev/null "http://127.0.0.1:$port/status" && return 0
    sleep 0.01
  done
  echo "the program did not start" >&2
  cat "$work/program.out" >&2
  return 1
}
stop_program() {
  # The program takes a quit only when it is signed with its user's secret, as --quit-running signs it.
  HOME=$program_home "$program" --quit-running || kill "$program_pid"
  wait "$program_pid" || true
  program_pid=
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$program_pid/stat"; }
cpu_per_gib() { awk -v c="$1" -v hz="$hz" -v b="$bytes" 'BEGIN { printf "%.3f", c / hz / (b / 1073741824) }'; }
status_kib() { sed -n "s/^$1:[[:space:]]*\([0-9]*\).*/\1/p" "/proc/$program_pid/status"; }
empty_folder() {
  find "$1/Downloads/Zephyrdrop" -mindepth 1 -delete
  [ "$1" = "$disk_home" ] && sync
  return 0
}
elapsed() { echo "$2 - $1" | bc -l; }

declare -A samples
add() { samples[$1]+="$2"$'\n'; }
# The three numbers min median max of a sample list.
stats() {
  printf '%s' "${samples[$1]}" | sort -g | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.3f %.3f %.3f", v[1], m, v[NR] }'
}
show() {  # show LABEL KEY UNIT
  read -r lo med hi <<<"$(stats "$2")"
  printf '  %-44s min %8s  median %8s  max %8s %s\n' "$1" "$lo" "$med" "$hi" "$3"
}
mibps() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.1f", b / s / 1048576 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a / b }'; }

# Every contender is one sender process started and timed the same way: from its start until the receiver has
# the whole file (socat: the receiving process has closed it; HTTP: the answer came, which the program sends
# only after closing the file and recording it).
socat_copy() {  # socat_copy FOLDER BUFFER -> seconds
  socat -u -b "$2" "TCP-LISTEN:$port_socat,reuseaddr,bind=127.0.0.1" "CREATE:$1/socat.bin" &
  local receiver=$!
  wait_listening "$port_socat"
  local t0 t1
  t0=$(now)
  socat -u -b "$2" "OPEN:$src" "TCP:127.0.0.1:$port_socat"
  wait "$receiver"
  t1=$(now)
  elapsed "$t0" "$t1"
}
curl_upload() {  # curl_upload [extra header] -> seconds
  local extra=()
  [ $# -gt 0 ] && extra=(-H "$1")
  local t0 t1
  t0=$(now)
  curl -fsS -o /dev/null -X POST -T "$src" -H "X-ZD-Device-ID: $sender_id" -H "X-ZD-Token: $token" \
    -H "X-ZD-File-Name: curl.bin" "${extra[@]}" "http://127.0.0.1:$port/upload"
  t1=$(now)
  elapsed "$t0" "$t1"
}
ours_upload() {  # ours_upload [send|send-plain] -> seconds; the sender's own report goes to $work/send.out
  local t0 t1
  t0=$(now)
  "$bin" "${1:-send}" "$port" "$src" >"$work/send.out"
  t1=$(now)
  elapsed "$t0" "$t1"
}

for target in disk tmpfs; do
  home=$disk_home
  [ "$target" = tmpfs ] && home=$tmpfs_home
  folder=$home/Downloads/Zephyrdrop
  start_program "$home"
  for run in $(seq 1 "$runs"); do
    echo "# $target run $run/$runs" >&2
    best=
    for b in "${socat_sizes[@]}"; do
      empty_folder "$home"
      t=$(socat_copy "$folder" "$b")
      add "$target.socat$b" "$(mibps "$t")"
      if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
    done
    add "$target.socat_best" "$(mibps "$best")"

    empty_folder "$home"
    c0=$(cpu_ticks); h0=$(status_kib VmHWM); r0=$(status_kib VmRSS)
    t=$(ours_upload)
    c1=$(cpu_ticks); h1=$(status_kib VmHWM)
    add "$target.ours" "$(mibps "$t")"
    add "$target.ours_vs_best" "$(ratio "$best" "$t")"
    add "$target.cpu_per_gib" "$(awk -v c=$((c1 - c0)) -v hz="$hz" -v b="$bytes" 'BEGIN { printf "%.3f", c / hz / (b / 1073741824) }')"
    add "$target.rss_recv" $(((h1 > r0 ? h1 - r0 : 0) / 1024))
    add "$target.hwm_recv" $(((h1 - h0) / 1024))
    s_idle=$(sed -n 's/.*rss_idle_kib=\([0-9]*\).*/\1/p' "$work/send.out")
    s_peak=$(sed -n 's/.*rss_peak_kib=\([0-9]*\).*/\1/p' "$work/send.out")
    add "$target.rss_send" $(((s_peak - s_idle) / 1024))

    # The same sender to a receiver it takes for a phone: no offer, no hash (what the verification costs).
    empty_folder "$home"
    c0=$(cpu_ticks)
    t=$(ours_upload send-plain)
    c1=$(cpu_ticks)
    add "$target.ours_plain" "$(mibps "$t")"
    add "$target.plain_vs_best" "$(ratio "$best" "$t")"
    add "$target.cpu_per_gib_plain" "$(awk -v c=$((c1 - c0)) -v hz="$hz" -v b="$bytes" 'BEGIN { printf "%.3f", c / hz / (b / 1073741824) }')"

    empty_folder "$home"
    c0=$(cpu_ticks)
    declared=$(curl_upload)
    c1=$(cpu_ticks)
    add "$target.curl" "$(mibps "$declared")"
    add "$target.curl_vs_best" "$(ratio "$best" "$declared")"
    add "$target.cpu_per_gib_curl" "$(cpu_per_gib $((c1 - c0)))"
    empty_folder "$home"
    c0=$(cpu_ticks)
    chunked=$(curl_upload "Transfer-Encoding: chunked")
    c1=$(cpu_ticks)
    add "$target.curl_chunked" "$(mibps "$chunked")"
    add "$target.cpu_per_gib_chunked" "$(cpu_per_gib $((c1 - c0)))"
    add "$target.chunked_vs_declared" "$(ratio "$declared" "$chunked")"
  done
  stop_program
done

# Many small files as a transfer run sends them (one preflight, one connection per file), timed as one sender
# process; and the per-file cost at the start and the end of the run.
many=$work/many
mkdir -p "$many"
for i in $(seq -w 1 "$many_count"); do head -c 10240 /dev/urandom >"$many/f$i.bin"; done
head -c 10240 /dev/urandom >"$work/same.bin"
for target in disk tmpfs; do
  home=$disk_home
  [ "$target" = tmpfs ] && home=$tmpfs_home
  for run in $(seq 1 "$runs"); do
    echo "# $many_count files, $target run $run/$runs" >&2
    start_program "$home"
    t0=$(now)
    out=$("$bin" send-many "$port" "$many")
    t1=$(now)
    stop_program
    add "$target.many" "$(elapsed "$t0" "$t1")"
    add "$target.many_first" "$(sed -n 's/.*first_ms=\([0-9.e+-]*\).*/\1/p' <<<"$out")"
    add "$target.many_last" "$(sed -n 's/.*last_ms=\([0-9.e+-]*\).*/\1/p' <<<"$out")"
    # The floor under it: the receiver's own file steps for as many files, in the same folder, no network.
    empty_folder "$home"
    steps=$("$bin" file-steps "$home/Downloads/Zephyrdrop" "$many_count")
    add "$target.file_steps" "$(sed -n 's/.*seconds=\([0-9.e+-]*\).*/\1/p' <<<"$steps")"
    add "$target.many_vs_steps" "$(ratio "$(elapsed "$t0" "$t1")" "$(sed -n 's/.*seconds=\([0-9.e+-]*\).*/\1/p' <<<"$steps")")"
  done
done
# Many uploads of one name: the program finds a free name for each; the last ones must cost what the first did.
for run in $(seq 1 "$runs"); do
  echo "# $same_count uploads of one name, disk run $run/$runs" >&2
  start_program "$disk_home"
  t0=$(now)
  out=$("$bin" send-repeat "$port" "$work/same.bin" "$same_count")
  t1=$(now)
  stop_program
  add same.total "$(elapsed "$t0" "$t1")"
  f=$(sed -n 's/.*first_ms=\([0-9.e+-]*\).*/\1/p' <<<"$out")
  l=$(sed -n 's/.*last_ms=\([0-9.e+-]*\).*/\1/p' <<<"$out")
  add same.first "$f"
  add same.last "$l"
  add same.last_vs_first "$(ratio "$l" "$f")"
done

# The best buffer size is the one with the fastest median; each run of a contender is also paired with that
# size's run (the best of three runs alone favours the baseline on a noisy machine).
declare -A best_size
paired_with() {  # paired_with BASELINE_KEY CONTENDER_KEY: baseline time / contender time per run, from speeds
  paste -d' ' <(printf '%s' "${samples[$1]}") <(printf '%s' "${samples[$2]}") | awk '{ printf "%.4f\n", $2 / $1 }'
}
for target in disk tmpfs; do
  best_size[$target]=
  best_median=0
  for b in "${socat_sizes[@]}"; do
    read -r _ med _ <<<"$(stats "$target.socat$b")"
    if [ "$(echo "$med > $best_median" | bc -l)" = 1 ]; then best_median=$med; best_size[$target]=$b; fi
  done
  b=${best_size[$target]}
  samples[$target.ours_vs_size]=$(paired_with "$target.socat$b" "$target.ours")$'\n'
  samples[$target.curl_vs_size]=$(paired_with "$target.socat$b" "$target.curl")$'\n'
  samples[$target.plain_vs_size]=$(paired_with "$target.socat$b" "$target.ours_plain")$'\n'
  samples[$target.verified_vs_plain]=$(paired_with "$target.ours_plain" "$target.ours")$'\n'
done

echo "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), load $(cut -d' ' -f1-3 /proc/loadavg)"
if command -v openssl >/dev/null; then
  echo "SHA-256 of this machine (openssl speed, 1 MiB blocks): $(openssl speed -seconds 1 -bytes 1048576 sha256 2>/dev/null |
    awk '$1 == "sha256" { printf "%.0f MiB/s", $2 * 1000 / 1048576 }')"
fi
echo "size ${size_mib} MiB, $runs runs; receiver: the real program (offscreen window); ratios are paired per run"
for target in disk tmpfs; do
  echo "$target:"
  for b in "${socat_sizes[@]}"; do show "socat -b $b" "$target.socat$b" MiB/s; done
  show "socat, best buffer of the run" "$target.socat_best" MiB/s
  show "ours verified (desktop -> program)" "$target.ours" MiB/s
  show "ours plain (as to a phone -> program)" "$target.ours_plain" MiB/s
  show "ours plain / best socat (paired)" "$target.plain_vs_best" x
  show "ours plain / socat -b ${best_size[$target]} (paired)" "$target.plain_vs_size" x
  show "verified / plain (paired)" "$target.verified_vs_plain" x
  show "ours / best socat (paired)" "$target.ours_vs_best" x
  show "ours / socat -b ${best_size[$target]} (paired)" "$target.ours_vs_size" x
  show "curl -T declared -> program" "$target.curl" MiB/s
  show "curl declared / best socat (paired)" "$target.curl_vs_best" x
  show "curl declared / socat -b ${best_size[$target]} (paired)" "$target.curl_vs_size" x
  show "curl -T chunked -> program" "$target.curl_chunked" MiB/s
  show "chunked / declared (paired)" "$target.chunked_vs_declared" x
  show "receiver CPU (user+sys) per GiB, ours verified" "$target.cpu_per_gib" s
  show "receiver CPU (user+sys) per GiB, ours plain" "$target.cpu_per_gib_plain" s
  show "receiver CPU (user+sys) per GiB, curl declared" "$target.cpu_per_gib_curl" s
  show "receiver CPU (user+sys) per GiB, curl chunked" "$target.cpu_per_gib_chunked" s
  show "receiver peak RSS above its idle RSS, ours" "$target.rss_recv" MiB
  show "receiver VmHWM growth during the upload" "$target.hwm_recv" MiB
  show "sender peak RSS growth, ours" "$target.rss_send" MiB
done
for target in disk tmpfs; do
  echo "$many_count files of 10 KiB, program's home on $target:"
  show "whole run incl. sender start" "$target.many" s
  show "per file, first 100" "$target.many_first" ms
  show "per file, last 100" "$target.many_last" ms
  show "the receiver's file steps alone (floor)" "$target.file_steps" s
  show "whole run / file steps (paired)" "$target.many_vs_steps" x
done
echo "$same_count uploads of one name (10 KiB), home on disk:"
show "whole run incl. sender start" same.total s
show "per file, first 100" same.first ms
show "per file, last 100" same.last ms
show "last / first (paired)" same.last_vs_first x
