#!/usr/bin/env bash
# Memory over mixed traffic from a paired peer and from strangers: bench/run_soak_bench.sh [SECONDS (600)]
# Needs the build in $ZD_BUILD_DIR (default: build/). Runs itself in its own network namespace.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${ZD_BUILD_DIR:-$root/build}/bench/zd_soak_bench
[ -x "$bin" ] || { echo "missing $bin (build first)" >&2; exit 1; }
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d /tmp/zd-runtime-XXXXXX)}
chmod 700 "$XDG_RUNTIME_DIR"
exec "$root/scripts/in-netns" "$bin" "$@"
