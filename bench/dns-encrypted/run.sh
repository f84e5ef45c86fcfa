#!/usr/bin/env bash
# Needs root: unbound, dnsmasq and dnsperf in a namespace of the benchmark's own.
set -euo pipefail
dir=$1
shift
exec "$dir/bench/dns-encrypted/bench_dns-encrypted" "$@"
