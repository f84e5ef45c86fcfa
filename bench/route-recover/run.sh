#!/usr/bin/env bash
# Needs root: builds network namespaces of its own (tools/impair) and drops
# one server's traffic with nftables inside them.
set -euo pipefail
dir=$1
shift
exec "$dir/bench/route-recover/bench_route-recover" "$@"
