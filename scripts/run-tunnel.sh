#!/usr/bin/env bash
# The run command's tunnel part (scripts/run.sh calls it): the engine in a
# client namespace with two uplinks, eth0 and wlan0, 20 ms each way and 5%
# loss on wlan0, to velkor-relay; a game server behind the relay. Game
# traffic (64 messages of 100 bytes a second for 20 s, echoed back) goes
# through the tunnel, directly over wlan0 and, for the clean leg's round
# trip, directly over eth0, side by side; curl fetches a file through the
# tunnel and directly over wlan0. Prints the latency and loss of each path
# and both download rates; fails when a file is not byte-exact, a path
# carried nothing or the engine did not log its relay paths and the flow's
# upgrade to full multipath. Everything made here is removed at the end.
#
#   scripts/run-tunnel.sh --harness PATH --relay PATH --legs PATH --traffic PATH [--seconds N]
#
# VELKOR_TUNNEL_TRACE=FILE keeps the tunnel flow's round trip per message there.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=20
while [ $# -gt 0 ]; do
  case $1 in
    --harness) tt_harness=$2; shift 2 ;;
    --relay) tt_relay=$2; shift 2 ;;
    --legs) tt_legs=$2; shift 2 ;;
    --traffic) tt_traffic=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    *) echo "usage: scripts/run-tunnel.sh --harness PATH --relay PATH --legs PATH --traffic PATH [--seconds N]" >&2
       exit 2 ;;
  esac
done
for p in "${tt_harness:-}" "${tt_relay:-}" "${tt_legs:-}" "${tt_traffic:-}"; do
  [ -x "$p" ] || { echo "run-tunnel: missing program '$p'" >&2; exit 2; }
done
case $seconds in '' | *[!0-9]*) echo "run-tunnel: --seconds takes a number" >&2; exit 2 ;; esac
for tool in nft ethtool socat python3 curl ss; do
  command -v "$tool" >/dev/null || { echo "run-tunnel: skipped: $tool is missing"; exit 77; }
done

tt_work=$(mktemp -d /tmp/velkor-tunnel.XXXXXX)
tt_delay=20
tt_prefix=vkrt
source "$root/tools/vrnengine/topology.sh"
tt_trap_cleanup
started=$(date +%s)

tt_up
tt_legs_cmd loss 1 5
head -c 1048576 /dev/urandom >"$tt_work/www/blob"
tt_engine_files
tt_engine_start

echo "== tunnel: topology $tt_client (eth0, wlan0: ${tt_delay} ms each way, wlan0 5% loss), relay $tt_relayns, server $tt_server"
echo "== tunnel: game traffic, 64 messages of 100 bytes a second for $seconds s, three paths side by side"
send() { ip netns exec "$tt_client" "$tt_traffic" send --to "$tt_server_ip:$tt_echo_port" --rate 64 --size 100 \
  --seconds "$seconds" "$@"; }
send ${VELKOR_TUNNEL_TRACE:+--trace "$VELKOR_TUNNEL_TRACE"} >"$tt_work/tunnel.txt" 2>&1 &
a=$!
send --device wlan0 >"$tt_work/wlan0.txt" 2>&1 &
b=$!
send --device eth0 >"$tt_work/eth0.txt" 2>&1 &
c=$!
tt_senders="$a $b $c"
wait $a || true
wait $b || true
wait $c || true
tt_senders=""
value() { awk -v k="$2:" '$1 == k {print $2}' "$tt_work/$1.txt"; }

echo "== tunnel: curl of a 1 MiB file"
fetch() {
  ip netns exec "$tt_client" curl -sS --max-time 60 -o "$tt_work/$1.blob" -w '%{http_code} %{size_download} %{speed_download}' \
    "${@:2}" "http://$tt_server_ip:$tt_http_port/blob" 2>&1 || true
}
curl_tunnel=$(fetch tunnel)
curl_wlan0=$(fetch wlan0 --interface wlan0)

failed=0
check() {
  if [ "$2" = "$3" ]; then echo "ok: $1"; else echo "FAILED: $1: got '$2', want '$3'"; failed=1; fi
}
for path in tunnel wlan0 eth0; do
  if [ -z "$(value $path received)" ]; then
    echo "FAILED: game traffic $path: $(cat "$tt_work/$path.txt")"
    failed=1
  fi
done
printf '%-26s %8s %8s %8s %10s %10s\n' path sent lost loss% p50_ms p99_ms
for path in tunnel wlan0 eth0; do
  label=$path
  [ $path = tunnel ] && label="through the tunnel"
  [ $path = wlan0 ] && label="directly over wlan0"
  [ $path = eth0 ] && label="directly over eth0 (clean)"
  printf '%-26s %8s %8s %8s %10s %10s\n' "$label" "$(value $path sent)" "$(value $path lost)" \
    "$(value $path loss_pct)" "$(value $path rtt_p50_ms)" "$(value $path rtt_p99_ms)"
done
for path in tunnel wlan0; do
  got=$(eval echo "\$curl_$path")
  rate=$(awk '{printf "%.2f", $3 / 1048576 * 8}' <<<"$got")
  echo "curl $path: ${got% *}, $rate Mbit/s"
  if cmp -s "$tt_work/$path.blob" "$tt_work/www/blob"; then same=yes; else same=no; fi
  check "curl $path: status and size" "${got% *}" "200 1048576"
  check "curl $path: the bytes equal the served file" "$same" yes
done
if [ "$(value tunnel received)" != "" ] && [ "$(value tunnel received)" -gt 0 ]; then
  echo "ok: the tunnel carried the game traffic"
else
  echo "FAILED: nothing came back through the tunnel"
  failed=1
fi
# The goal is a figure, shown and not failed on: through the tunnel nothing
# lost and the p99 within 10 ms of the clean leg's round trip.
clean=$(value eth0 rtt_p50_ms)
p99=$(value tunnel rtt_p99_ms)
lost=$(value tunnel lost)
if [ -n "$clean" ] && [ -n "$p99" ] && awk -v p="$p99" -v c="$clean" 'BEGIN {exit !(p <= c + 10)}' && [ "$lost" = 0 ]; then
  echo "goal met: nothing lost through the tunnel, p99 $p99 ms within 10 ms of the clean round trip $clean ms"
else
  echo "goal not met: through the tunnel $lost lost, p99 $p99 ms against the clean round trip $clean ms (+10)"
fi
log_has() {
  if grep -qF "$2" "$tt_work/engine.log"; then echo "ok: log: $1"; else echo "FAILED: log: $1: no line with '$2'"; failed=1; fi
}
log_has "the flow went to the tunnel" "outbound packet connection to $tt_server_ip:$tt_echo_port"
log_has "relay paths opened" "relay paths opened"
log_has "relay flow upgraded" "relay flow upgraded to full multipath"

tt_engine_down
echo "== tunnel: engine log (relay lines)"
grep -E "relay|vrn|ERROR|WARN" "$tt_work/engine.log" | head -60 || true
echo "== tunnel: coordinator calls (counts)"
awk '{print $1}' "$tt_work/calls.txt" 2>/dev/null | sort | uniq -c | sort -rn | head -20 || true
echo "== tunnel: took $(( $(date +%s) - started )) s"
if [ "$failed" -ne 0 ]; then
  echo "== tunnel: engine log"
  tail -100 "$tt_work/engine.log"
  echo "run-tunnel: FAILED"
  exit 1
fi
echo "run-tunnel: everything went through"
