#!/usr/bin/env bash
# Upload throughput and memory over loopback, against socat and curl as baselines, pair by pair.
# Usage: bench/run_upload_bench.sh [SIZE_MIB (4096)] [RUNS (5)]
# Needs the build in $ZD_BUILD_DIR (default: build/). Runs itself in its own network namespace.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${ZD_BENCH_INNER:-}" ]; then
  export ZD_BENCH_INNER=1
  exec "$root/scripts/in-netns" "$(readlink -f "$0")" "$@"
fi
size_mib=${1:-4096}
runs=${2:-5}
bin=${ZD_BUILD_DIR:-$root/build}/bench/zd_upload_bench
[ -x "$bin" ] || { echo "missing $bin (build first)" >&2; exit 1; }
port_ours=18765
port_socat=19000
token=bench-token-bench-token-bench-token-bench-t
sender_id=0badcafe-0000-4000-8000-000000000001

work=/dev/shm/zd-upload-bench.$$
disk_home=/var/tmp/zd-upload-bench-disk.$$
tmpfs_home=$work/home
mkdir -p "$work" "$disk_home" "$tmpfs_home"
serve_pid=
cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null || true
  rm -rf "$work" "$disk_home"
}
trap cleanup EXIT

src=$work/source.bin
echo "# preparing ${size_mib} MiB source in $src" >&2
head -c $((size_mib * 1048576)) /dev/urandom >"$src"
bytes=$(stat -c %s "$src")

now() { date +%s.%N; }
wait_listening() {
  for _ in $(seq 1 500); do
    if [ -n "$(ss -Hltn "sport = :$1")" ]; then return 0; fi
    sleep 0.01
  done
  echo "nothing listens on $1" >&2
  return 1
}
# Starts our receiver for $2 files with HOME=$1; its report goes to $work/serve.out.
start_serve() {
  HOME=$1 "$bin" serve "$port_ours" "$2" >"$work/serve.out" &
  serve_pid=$!
  for _ in $(seq 1 500); do grep -q ready "$work/serve.out" 2>/dev/null && return 0; sleep 0.01; done
  echo "receiver did not start" >&2
  return 1
}
# Waits for the receiver; sets r_idle and r_peak (KiB).
finish_serve() {
  wait "$serve_pid"
  serve_pid=
  r_idle=$(sed -n 's/.*rss_idle_kib=\([0-9]*\).*/\1/p' "$work/serve.out")
  r_peak=$(sed -n 's/.*rss_peak_kib=\([0-9]*\).*/\1/p' "$work/serve.out")
}
clear_folder() {
  rm -rf "$1/Downloads" "$1/.config"
  mkdir -p "$1/Downloads/Zephyrdrop"
  [ "$1" = "$disk_home" ] && sync
  return 0
}
mibps() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.0f", b / s / 1048576 }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A samples
add() { samples[$1]+="$2"$'\n'; }

curl_upload() {  # curl_upload HOME [extra header]
  local extra=()
  [ $# -gt 1 ] && extra=(-H "$2")
  local t0 t1
  t0=$(now)
  curl -sS -o /dev/null -X POST -T "$src" -H "X-ZD-Device-ID: $sender_id" -H "X-ZD-Token: $token" \
    -H "X-ZD-File-Name: curl.bin" "${extra[@]}" "http://127.0.0.1:$port_ours/upload"
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}

for target in disk tmpfs; do
  home=$disk_home
  [ "$target" = tmpfs ] && home=$tmpfs_home
  folder=$home/Downloads/Zephyrdrop
  for run in $(seq 1 "$runs"); do
    echo "# $target run $run/$runs" >&2
    # socat: raw TCP copy with 1 MiB buffers, timed until the receiving side has closed its file.
    clear_folder "$home"
    socat -u -b 1048576 "TCP-LISTEN:$port_socat,reuseaddr,bind=127.0.0.1" "CREATE:$folder/socat.bin" &
    socat_pid=$!
    wait_listening "$port_socat"
    t0=$(now)
    socat -u -b 1048576 "OPEN:$src" "TCP:127.0.0.1:$port_socat"
    wait "$socat_pid"
    t1=$(now)
    add "$target.socat" "$(echo "$t1 - $t0" | bc -l)"

    # Ours: send_file into handle_upload, one process per side.
    clear_folder "$home"
    start_serve "$home" 1
    out=$("$bin" send "$port_ours" "$src")
    finish_serve
    add "$target.ours" "$(sed -n 's/.*seconds=\([0-9.e+-]*\).*/\1/p' <<<"$out")"
    add "$target.rss_recv" $(((r_peak - r_idle) / 1024))
    s_idle=$(sed -n 's/.*rss_idle_kib=\([0-9]*\).*/\1/p' <<<"$out")
    s_peak=$(sed -n 's/.*rss_peak_kib=\([0-9]*\).*/\1/p' <<<"$out")
    add "$target.rss_send" $(((s_peak - s_idle) / 1024))

    # curl -T with a declared length into our server.
    clear_folder "$home"
    start_serve "$home" 1
    add "$target.curl" "$(curl_upload "$home")"
    finish_serve

    if [ "$target" = tmpfs ]; then
      clear_folder "$home"
      start_serve "$home" 1
      add "$target.curl_chunked" "$(curl_upload "$home" "Transfer-Encoding: chunked")"
      finish_serve
    fi
  done
done
clear_folder "$tmpfs_home"

# 1000 files of 10 KiB, as a transfer run sends them: one preflight, one connection per file. The receiver
# rewrites its settings after every file, so where its home lives matters.
many=$work/many
mkdir -p "$many"
for i in $(seq -w 1 1000); do head -c 10240 /dev/urandom >"$many/f$i.bin"; done
for target in disk tmpfs; do
  home=$disk_home
  [ "$target" = tmpfs ] && home=$tmpfs_home
  for run in $(seq 1 "$runs"); do
    echo "# 1000 files, $target run $run/$runs" >&2
    clear_folder "$home"
    start_serve "$home" 1000
    out=$("$bin" send-many "$port_ours" "$many")
    finish_serve
    add "$target.many" "$(sed -n 's/.*seconds=\([0-9.e+-]*\).*/\1/p' <<<"$out")"
  done
done

med() { printf '%s' "${samples[$1]}" | median; }
echo "cores=$(nproc) size=${size_mib}MiB runs=$runs (medians)"
for target in disk tmpfs; do
  s=$(med "$target.socat"); o=$(med "$target.ours"); c=$(med "$target.curl")
  printf '%-6s socat %6s MiB/s  ours %6s MiB/s  curl->ours %6s MiB/s  ours/socat %.3f\n' "$target" \
    "$(mibps "$s")" "$(mibps "$o")" "$(mibps "$c")" "$(echo "$s / $o" | bc -l)"
  printf '%-6s peak RSS growth: receiver %s MiB, sender %s MiB\n' "$target" "$(med "$target.rss_recv")" \
    "$(med "$target.rss_send")"
done
d=$(med tmpfs.curl); k=$(med tmpfs.curl_chunked)
printf 'tmpfs  curl declared %s MiB/s, chunked %s MiB/s, chunked/declared %.3f\n' "$(mibps "$d")" "$(mibps "$k")" \
  "$(echo "$d / $k" | bc -l)"
printf '1000 files of 10 KiB: home on disk %.3f s, home on tmpfs %.3f s\n' "$(med disk.many)" "$(med tmpfs.many)"
