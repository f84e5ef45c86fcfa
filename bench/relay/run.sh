#!/usr/bin/env bash
# Needs root: builds three network namespaces of its own; pins velkor-relay
# and the forwarder to the last core.
set -euo pipefail
dir=$1
shift
exec "$dir/bench/relay/bench_relay" "$@"
