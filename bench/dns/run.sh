#!/usr/bin/env bash
# Needs root for the dnsperf part: a namespace with dnsmasq of its own.
set -euo pipefail
dir=$1
shift
exec "$dir/bench/dns/bench_dns" "$@"
