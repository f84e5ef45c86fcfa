#!/usr/bin/env bash
# Needs root: builds network namespaces of its own (tools/impair).
set -euo pipefail
dir=$1
shift
exec "$dir/bench/iface-recover/bench_iface-recover" "$@"
