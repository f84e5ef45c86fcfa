#!/usr/bin/env bash
# Needs root: builds three network namespaces and the delaying bridge of its own.
set -euo pipefail
dir=$1
shift
exec "$dir/bench/pipe/bench_pipe" "$@"
