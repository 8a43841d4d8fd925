#!/usr/bin/env bash
# `zephyrdrop send` of one small file through the running instance against a curl upload of the same file into
# the same receiving program, alternating, min / median / max of each and of their ratio.
# Usage: bench/run_send_bench.sh [RUNS (30)] [SIZE_KIB (10)]
# Needs the build in $ZD_BUILD_DIR (default: build/). Runs itself in its own network namespace; the receiver gets
# a namespace of its own inside it, joined by a veth pair, since both programs listen on the program's port.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${ZD_BENCH_INNER:-}" ]; then
  export ZD_BENCH_INNER=1
  exec "$root/scripts/in-netns" "$(readlink -f "$0")" "$@"
fi
runs=${1:-30}
size_kib=${2:-10}
build=${ZD_BUILD_DIR:-$root/build}
bin=$build/bench/zd_upload_bench
program=$build/zephyrdrop
for f in "$bin" "$program"; do [ -x "$f" ] || { echo "missing $f (build first)" >&2; exit 1; }; done
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }
unset XDG_CONFIG_HOME
port=8765
receiver_ip=10.77.0.2
token=bench-token-bench-token-bench-token-bench-t
sender_id=0badcafe-0000-4000-8000-000000000001

work=$(mktemp -d /dev/shm/zd-send-bench.XXXXXX)
sender_home=$work/sender
receiver_home=$work/receiver
mkdir -p "$sender_home" "$receiver_home/Downloads/Zephyrdrop" "$work/run"
sender_pid=
receiver_pid=
cleanup() {
  [ -n "$sender_pid" ] && kill "$sender_pid" 2>/dev/null || true
  [ -n "$receiver_pid" ] && kill "$receiver_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  ip link del zdsend0 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

HOME=$receiver_home "$bin" seed
HOME=$sender_home "$bin" seed-sender "$receiver_ip" "$port"
src=$work/klein.bin
head -c $((size_kib * 1024)) /dev/urandom >"$src"

# The receiver: the real program without a window, in a namespace of its own that waits for its end of the link.
unshare -n -- bash -c '
  while ! ip link show zdsend1 >/dev/null 2>&1; do sleep 0.01; done
  ip link set lo up
  ip addr add '"$receiver_ip"'/24 dev zdsend1
  ip link set zdsend1 up
  exec env HOME="$0" XDG_RUNTIME_DIR="$1" "$2" --headless' \
  "$receiver_home" "$work/run" "$program" >"$work/receiver.out" 2>&1 &
receiver_pid=$!
ip link add zdsend0 type veth peer name zdsend1
ip link set zdsend1 netns "$receiver_pid"
ip addr add 10.77.0.1/24 dev zdsend0
ip link set zdsend0 up
HOME=$sender_home XDG_RUNTIME_DIR=$work/run "$program" --headless >"$work/sender.out" 2>&1 &
sender_pid=$!
for _ in $(seq 1 1000); do
  curl -fs -o /dev/null "http://$receiver_ip:$port/status" && curl -fs -o /dev/null "http://127.0.0.1:$port/status" &&
    break
  sleep 0.01
done

ns() { date +%s%N; }
send_once() {
  HOME=$sender_home XDG_RUNTIME_DIR=$work/run "$program" send "$src" >/dev/null
}
curl_once() {
  curl -fsS -o /dev/null -X POST -T "$src" -H "X-ZD-Device-ID: $sender_id" -H "X-ZD-Token: $token" \
    -H "X-ZD-File-Name: klein.bin" "http://$receiver_ip:$port/upload"
}
# One warm-up of each, then alternating.
send_once
curl_once
sends=()
curls=()
ratios=()
for _ in $(seq 1 "$runs"); do
  t0=$(ns)
  send_once
  t1=$(ns)
  curl_once
  t2=$(ns)
  sends+=($(((t1 - t0) / 1000)))
  curls+=($(((t2 - t1) / 1000)))
  ratios+=("$(awk -v a=$((t1 - t0)) -v b=$((t2 - t1)) 'BEGIN { printf "%.3f", a / b }')")
done
stats() {  # stats UNIT VALUES... -> "min / median / max"
  local unit=$1
  shift
  printf '%s\n' "$@" | sort -g | awk -v unit="$unit" '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    if (unit == "ms") printf "%.1f / %.1f / %.1f ms\n", v[1] / 1000, m / 1000, v[NR] / 1000
    else printf "%.2f / %.2f / %.2f\n", v[1], m, v[NR] }'
}
echo "runs: $runs, file: $size_kib KiB, min / median / max"
echo "zephyrdrop send (through the instance):  $(stats ms "${sends[@]}")"
echo "curl upload into the receiver:           $(stats ms "${curls[@]}")"
echo "send / curl (same run):                  $(stats x "${ratios[@]}")"
echo "files received: $(find "$receiver_home/Downloads/Zephyrdrop" -maxdepth 1 -type f | wc -l) (expected $((2 * runs + 2)))"
