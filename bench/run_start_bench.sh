#!/usr/bin/env bash
# Start times: the early switches against /bin/true (hyperfine, same run), and the window's start from launch
# until GET /status is answered. Usage: bench/run_start_bench.sh [RUNS (300)] [WINDOW_RUNS (20)]
# Needs the build in $ZD_BUILD_DIR (default: build/) and hyperfine. Runs itself in its own network namespace.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${ZD_BENCH_INNER:-}" ]; then
  export ZD_BENCH_INNER=1
  exec "$root/scripts/in-netns" "$(readlink -f "$0")" "$@"
fi
runs=${1:-300}
window_runs=${2:-20}
build=${ZD_BUILD_DIR:-$root/build}
program=$build/zephyrdrop
bin=$build/bench/zd_upload_bench
command -v hyperfine >/dev/null || { echo "hyperfine is missing (apt-get install hyperfine)" >&2; exit 1; }
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_RUNTIME_DIR=$home
unset XDG_CONFIG_HOME DISPLAY WAYLAND_DISPLAY

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
# -N: no shell in between, so each figure is the process alone.
hyperfine -N -i --style basic --warmup 20 --runs "$runs" --export-json "$home/early.json" \
  /bin/true "$program --version" "$program --self-test" "$program --quit-running" >&2 || true
python3 - "$home/early.json" <<'PY'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
base = statistics.median(results[0]["times"])
for r in results:
    t = sorted(r["times"])
    med = statistics.median(t)
    print(f"  {r['command']:<40} min {t[0]*1e3:6.2f}  median {med*1e3:6.2f}  max {t[-1]*1e3:7.2f} ms"
          f"  median above /bin/true {1e3*(med-base):+.2f} ms")
PY

# The --share hand-off to a running instance (the real program, offscreen) answers without the toolkit too.
QT_QPA_PLATFORM=offscreen "$program" >/dev/null 2>&1 &
instance=$!
for _ in $(seq 1 500); do curl -fs -o /dev/null http://127.0.0.1:8765/status && break; sleep 0.01; done
hyperfine -N --style basic --warmup 5 --runs "$((runs / 3))" --export-json "$home/share.json" \
  "$program --share /nonexistent/zd-bench.txt" >&2 || true
"$program" --quit-running || kill "$instance"
wait "$instance" || true
python3 - "$home/share.json" <<'PY'
import json, statistics, sys
for r in json.load(open(sys.argv[1]))["results"]:
    t = sorted(r["times"])
    print(f"  {r['command']:<40} min {t[0]*1e3:6.2f}  median {statistics.median(t)*1e3:6.2f}  max {t[-1]*1e3:7.2f} ms")
PY

echo "window start (offscreen), launch -> /status answered, $window_runs runs:"
for _ in $(seq 1 "$window_runs"); do
  QT_QPA_PLATFORM=offscreen "$bin" start-time 8765 "$program" 2>/dev/null | sed -n 's/start_ms=//p'
done | sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf "  min %.1f  median %.1f  max %.1f ms\n", v[1], m, v[NR] }'
