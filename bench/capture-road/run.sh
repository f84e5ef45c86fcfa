#!/usr/bin/env bash
# Needs root, iperf3 and ethtool: builds two namespaces, a TAP device and a veth pair of its own.
set -euo pipefail
dir=$1
shift
exec "$dir/bench/capture-road/bench_capture-road" "$@"
