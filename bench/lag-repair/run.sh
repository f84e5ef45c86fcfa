#!/usr/bin/env bash
# Needs root: builds network namespaces of its own (tools/impair) and drops
# one entry's traffic with nftables inside them. Five runs of about 150 s.
set -euo pipefail
dir=$1
shift
exec "$dir/bench/lag-repair/bench_lag-repair" "$@"
