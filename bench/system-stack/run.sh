#!/usr/bin/env bash
# Needs root and iperf3: builds namespaces, a TUN device and veth pairs of its own.
set -euo pipefail
dir=$1
shift
exec "$dir/bench/system-stack/bench_system-stack" "$@"
