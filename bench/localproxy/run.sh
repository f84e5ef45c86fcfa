#!/usr/bin/env bash
# bench/run localproxy: nginx on loopback serves a small file and 1 MiB; wrk
# runs against our local proxy and tinyproxy in reverse mode (ReverseOnly),
# one after the other in one run: small GETs through one upstream
# (requests/s, p50, p99), 1 MiB GETs (MB/s), and our three-way race over
# three nginx ports (printed). ratio: ours over tinyproxy's small-GET
# requests/s.
set -euo pipefail
dir=$1
shift
seconds=${SECONDS_PER_RUN:-5}
conns=${CONNS:-32}
for tool in nginx tinyproxy wrk; do
  command -v "$tool" >/dev/null || { echo "bench localproxy: $tool is not installed" >&2; exit 1; }
done
work=$(mktemp -d /tmp/velkor-bench-localproxy.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
up1=$(free_port) up2=$(free_port) up3=$(free_port) ours=$(free_port) race=$(free_port) tiny=$(free_port)
mkdir -p "$work/www" "$work/tmp"
# nginx's workers drop to another user: they must read the files.
chmod 755 "$work" "$work/www"
head -c 100 /dev/zero | tr '\0' 'a' >"$work/www/small"
head -c 1048576 /dev/urandom >"$work/www/big"
chmod 644 "$work/www/small" "$work/www/big"
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  keepalive_requests 100000;
  server { listen 127.0.0.1:$up1; listen 127.0.0.1:$up2; listen 127.0.0.1:$up3; root $work/www; }
}
CONF
nginx -c "$work/nginx.conf" 2>"$work/nginx.out" &
pids+=($!)
cat >"$work/tinyproxy.conf" <<CONF
Port $tiny
Listen 127.0.0.1
Timeout 60
MaxClients 1024
LogLevel Critical
ReverseOnly Yes
ReversePath "/" "http://127.0.0.1:$up1/"
CONF
tinyproxy -d -c "$work/tinyproxy.conf" >"$work/tinyproxy.out" 2>&1 &
pids+=($!)
mkfifo "$work/ours.in" "$work/race.in"
exec 7<>"$work/ours.in" 8<>"$work/race.in"
"$dir/bench/localproxy/bench_localproxy_serve" "127.0.0.1:$ours" "http://127.0.0.1:$up1" <"$work/ours.in" >"$work/ours.out" 2>&1 &
pids+=($!)
"$dir/bench/localproxy/bench_localproxy_serve" "127.0.0.1:$race" "http://127.0.0.1:$up1" "http://127.0.0.1:$up2" \
  "http://127.0.0.1:$up3" <"$work/race.in" >"$work/race.out" 2>&1 &
pids+=($!)
for port in $up1 $ours $race $tiny; do
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/small" && break; sleep 0.1; done
done

# wrk's summary: requests/s, transfer/s in MB, p50 and p99 in ms.
measure() {
  local out
  out=$(wrk -t2 -c"$conns" -d"${seconds}s" --latency "$1" 2>&1)
  printf '== %s\n%s\n' "$1" "$out" >>"$work/wrk.log"
  local rps mbs p50 p99
  if grep -q "Non-2xx" <<<"$out"; then
    printf 'bench localproxy: failed answers from %s:\n%s\n' "$1" "$out" >&2
    exit 1
  fi
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  mbs=$(awk '/Transfer\/sec/ {v=$2; if (v ~ /GB/) {sub("GB","",v); v*=1024} else if (v ~ /MB/) sub("MB","",v); else if (v ~ /KB/) {sub("KB","",v); v/=1024}; print v}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  echo "$rps $mbs $(ms "$p50") $(ms "$p99")"
}
ms() { awk -v v="$1" 'BEGIN { if (v ~ /us$/) {sub("us","",v); v/=1000} else if (v ~ /ms$/) sub("ms","",v); else if (v ~ /s$/) {sub("s","",v); v*=1000}; printf "%.3f", v }'; }

# A run with failed answers measures nothing: it stops the benchmark.
run() { local r; r=$(measure "$1") || exit 1; echo "$r"; }
small_ours=$(run "http://127.0.0.1:$ours/small")
small_tiny=$(run "http://127.0.0.1:$tiny/small")
big_ours=$(run "http://127.0.0.1:$ours/big")
big_tiny=$(run "http://127.0.0.1:$tiny/big")
raced=$(run "http://127.0.0.1:$race/small")
read -r our_rps _ our_p50 our_p99 <<<"$small_ours"
read -r tiny_rps _ tiny_p50 tiny_p99 <<<"$small_tiny"
read -r _ our_mbs _ _ <<<"$big_ours"
read -r _ tiny_mbs _ _ <<<"$big_tiny"
read -r race_rps _ race_p50 race_p99 <<<"$raced"
echo "small_get_ours_rps: $our_rps"
echo "small_get_ours_p50_ms: $our_p50"
echo "small_get_ours_p99_ms: $our_p99"
echo "small_get_tinyproxy_rps: $tiny_rps"
echo "small_get_tinyproxy_p50_ms: $tiny_p50"
echo "small_get_tinyproxy_p99_ms: $tiny_p99"
echo "big_get_ours_mb_s: $our_mbs"
echo "big_get_tinyproxy_mb_s: $tiny_mbs"
echo "big_get_ratio: $(awk -v a="$our_mbs" -v b="$tiny_mbs" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')"
echo "race3_small_get_ours_rps: $race_rps"
echo "race3_small_get_ours_p50_ms: $race_p50"
echo "race3_small_get_ours_p99_ms: $race_p99"
[ -n "${VERBOSE:-}" ] && cat "$work/wrk.log" >&2
echo "ratio: $(awk -v a="$our_rps" -v b="$tiny_rps" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')"
