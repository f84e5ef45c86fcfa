#!/usr/bin/env bash
# Needs root: builds namespaces, a TUN device and a veth pair of its own.
set -euo pipefail
dir=$1
shift
exec "$dir/bench/tcp-tun/bench_tcp-tun" "$@"
