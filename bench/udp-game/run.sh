#!/usr/bin/env bash
# Needs root: builds namespaces, the TUN inbound's device and veth pairs of its own.
set -euo pipefail
dir=$1
shift
exec "$dir/bench/udp-game/bench_udp-game" "$@"
