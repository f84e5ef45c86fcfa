#!/usr/bin/env bash
# Needs root: builds three network namespaces of its own (tools/impair).
set -euo pipefail
dir=$1
shift
exec "$dir/bench/coord-reconnect/bench_coord-reconnect" "$@"
