#!/usr/bin/env bash
# The idle window's wake-ups and the time a quit request takes. Usage: bench/run_idle_bench.sh [RUNS (5)] [SECONDS (10)]
# The real program under Xvfb (with trayer as tray host) in a fresh HOME, paired with nobody, in a network namespace
# of its own. Per run: after the start has settled, the context switches of all its threads over SECONDS (each one
# is a thread that went to sleep or was put aside: a wake-up), then `--quit-running` until the process is gone.
# Needs the build in $ZD_BUILD_DIR (default: build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${ZD_BENCH_INNER:-}" ]; then
  export ZD_BENCH_INNER=1
  exec "$root/scripts/in-netns" "$(readlink -f "$0")" "$@"
fi
runs=${1:-5}
seconds=${2:-10}
program=${ZD_BUILD_DIR:-$root/build}/zephyrdrop
[ -x "$program" ] || { echo "no program at $program; build first (scripts/build)" >&2; exit 1; }
for tool in Xvfb trayer python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/bootstrap installs it)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/zd-idle-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1280x960x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"
mkdir -m 0700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime"
unset XDG_CONFIG_HOME WAYLAND_DISPLAY
trayer --edge top --align right --widthtype request --height 28 >"$work/trayer.log" 2>&1 &
pids+=($!)
sleep 0.5

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$program" "$work" "$runs" "$seconds" <<'PY'
import glob, os, statistics, subprocess, sys, time, urllib.request

program, work, runs, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])

def per_thread(pid):
    counts = {}
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            name = open(f"{task}/comm").read().strip()
            n = 0
            for line in open(f"{task}/status"):
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    n += int(line.split()[1])
        except OSError:
            continue  # a thread that ended meanwhile
        counts[(name, task)] = n
    return counts

def answered():
    try:
        urllib.request.urlopen("http://127.0.0.1:8765/status", timeout=0.5).read()
        return True
    except OSError:
        return False

rates, quits = [], []
for run in range(runs):
    home = os.path.join(work, f"home{run}")
    os.makedirs(home)
    env = dict(os.environ, HOME=home)
    log = open(os.path.join(work, f"program{run}.log"), "w")
    process = subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 20
    while not answered():
        if time.monotonic() > deadline or process.poll() is not None:
            sys.exit(f"the program did not come up (see {log.name})")
        time.sleep(0.05)
    time.sleep(3)  # the first timers, the first discovery rounds
    before, start = per_thread(process.pid), time.monotonic()
    time.sleep(seconds)
    after, elapsed = per_thread(process.pid), time.monotonic() - start
    by_name = {}
    for key, n in after.items():
        by_name[key[0]] = by_name.get(key[0], 0) + (n - before.get(key, 0)) / elapsed
    rate = sum(by_name.values())
    start = time.monotonic()
    subprocess.run([program, "--quit-running"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    process.wait(timeout=20)
    quit_ms = (time.monotonic() - start) * 1e3
    rates.append(rate)
    quits.append(quit_ms)
    threads = ", ".join(f"{name} {r:.1f}" for name, r in sorted(by_name.items(), key=lambda kv: -kv[1]) if r >= 0.05)
    print(f"  run {run + 1}: {rate:5.1f} wake-ups/s idle ({threads}), quit {quit_ms:6.1f} ms (exit {process.returncode})")

def line(name, values, unit):
    v = sorted(values)
    print(f"{name:<22} min {v[0]:7.1f}  median {statistics.median(v):7.1f}  max {v[-1]:7.1f} {unit}")

line("idle wake-ups", rates, "per s")
line("--quit-running", quits, "ms (until the process is gone)")
PY
