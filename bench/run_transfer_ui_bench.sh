#!/usr/bin/env bash
# UI-thread stalls while the window handles a 200-file run: bench/run_transfer_ui_bench.sh [FILES] [KIB] [RUNS]
# Needs the build in $ZD_BUILD_DIR (default: build/). Runs itself in its own network namespace.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${ZD_BUILD_DIR:-$root/build}/bench/zd_transfer_ui_bench
[ -x "$bin" ] || { echo "missing $bin (build first)" >&2; exit 1; }
exec "$root/scripts/in-netns" "$bin" "$@"
