#!/usr/bin/env bash
# bench/run tunnel [--seconds N] [--rates "1 5 10"]
# Needs root. The two-uplink topology (tools/vrnengine/topology.sh): eth0 and
# wlan0 20 ms each way, each losing p % independently (1, 5 and 10 %, N s
# each, 120 by default). Three flows side by side to the game server, 64
# messages of 100 bytes a second, echoed back, one-way latency on one clock
# (the echo stamps its receive time):
#   two-leg  through the tunnel over both legs, counted once the session
#            has left slim (the engine logged the upgrade; a warm-up before)
#   one-leg  through the tunnel over eth0 alone (a second profile)
#   tcp      kernel TCP with TCP_NODELAY over eth0
# Wire bytes are the tunnel's UDP to and from the relay on each leg, counted
# before the loss on both ends: wlan0 carries the two-leg flow only, so the
# two-leg flow's bytes are twice wlan0's and the one-leg flow's eth0's less
# wlan0's (each leg of the two-leg flow carries every datagram).
# Prints "key: value" lines, the ratio (TCP's p99 over the two-leg p99 at 5 %)
# last.
set -euo pipefail
dir=$1
shift
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=120
rates="1 5 10"
warmup=6
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --rates) rates=$2; shift 2 ;;
    *) echo "usage: bench/run tunnel [--seconds N] [--rates \"1 5 10\"]" >&2; exit 2 ;;
  esac
done
case $seconds in '' | *[!0-9]*) echo "bench tunnel: --seconds takes a number" >&2; exit 2 ;; esac
[ "$(id -u)" -eq 0 ] || { echo "bench tunnel: needs root" >&2; exit 1; }

tt_harness=$dir/tools/vrnengine/vrnengine
tt_relay=$dir/src/cmd/velkor-relay
tt_legs=$dir/tools/impair/velkor-legs
tt_traffic=${VELKOR_TRAFFIC:-$dir/tools/gametraffic/gametraffic}
tt_work=$(mktemp -d /tmp/velkor-bench-tunnel.XXXXXX)
tt_delay=20
tt_prefix=vkbt
source "$root/tools/vrnengine/topology.sh"
tt_trap_cleanup

tt_up
one_leg_port=9001
ip netns exec "$tt_server" "$tt_traffic" echo --listen "$tt_server_ip" --port "$one_leg_port" \
  2>"$tt_work/echo-one.log" &
tt_pids+=($!)
# Two profiles: p1 over both legs to the echo's port 9000, p2 over eth0
# alone to 9001.
tt_engine_files
python3 - "$tt_work/fixture.json" "$tt_work/engine.json" "$tt_server_ip" "$one_leg_port" <<'EOP'
import json, sys
fixture, engine, ip, port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
f = json.load(open(fixture))
f["profile_interfaces"]["p2"] = ["eth0"]
json.dump(f, open(fixture, "w"))
e = json.load(open(engine))
two = e["route"]["rules"][0]
two["port"] = [9000]
one = dict(two, port=[port], Profile={"id": "p2", "flags": 2}, ProfileState={"active": True, "profileId": "p2"})
e["route"]["rules"] = [two, one]
json.dump(e, open(engine, "w"))
EOP
tt_engine_start

# Byte counters of the tunnel's UDP on each leg, both directions: in NS,
# datagrams out of IF0 and IF1 whose PORTS (dport or sport) is the relay's,
# counted as NAME0 and NAME1.
leg_counters() {
  local ns=$1 ports=$2 if0=$3 name0=$4 if1=$5 name1=$6
  ip netns exec "$ns" nft -f - <<EON
table inet vkbench {
  counter $name0 {
  }
  counter $name1 {
  }
  chain out {
    type filter hook output priority -300; policy accept;
    oifname "$if0" udp $ports $tt_relay_port counter name "$name0"
    oifname "$if1" udp $ports $tt_relay_port counter name "$name1"
  }
}
EON
}
leg_counters "$tt_client" dport eth0 eth0up wlan0 wlan0up
leg_counters "$tt_relayns" sport l0 eth0down l1 wlan0down
counter() { ip netns exec "$1" nft list counter inet vkbench "$2" | awk '$1 == "packets" {print $4}'; }
reset_counters() {
  ip netns exec "$tt_client" nft reset counters table inet vkbench >/dev/null
  ip netns exec "$tt_relayns" nft reset counters table inet vkbench >/dev/null
}
value() { awk -v k="$2:" '$1 == k {print $2}' "$tt_work/$1.txt"; }
report() { printf '%s: %s\n' "$1" "$2"; }
# The in-order pipe over a path losing p² per crossing (the issue's model):
# the bound on the two-leg p99 beside each rate.
declare -A bound=([1]="20" [5]="20-45" [10]="60-75")

ratio=""
upgrades_before=0
for p in $rates; do
  tt_legs_cmd loss 0 "$p"
  tt_legs_cmd loss 1 "$p"
  send() { ip netns exec "$tt_client" "$tt_traffic" send --rate 64 --size 100 --seconds "$seconds" "$@"; }
  reset_counters
  send --to "$tt_server_ip:9000" --warmup "$warmup" >"$tt_work/two.txt" 2>&1 &
  a=$!
  send --to "$tt_server_ip:$one_leg_port" --warmup "$warmup" >"$tt_work/one.txt" 2>&1 &
  b=$!
  send --tcp --device eth0 --to "$tt_server_ip:9000" --warmup "$warmup" --grace-ms 5000 >"$tt_work/tcp.txt" 2>&1 &
  c=$!
  tt_senders="$a $b $c"
  wait $a || true
  wait $b || true
  wait $c || true
  tt_senders=""
  upgrades=$(grep -c "relay flow upgraded to full multipath" "$tt_work/engine.log" || true)
  upgraded=$((upgrades - upgrades_before))
  upgrades_before=$upgrades
  eth0=$(( $(counter "$tt_client" eth0up) + $(counter "$tt_relayns" eth0down) ))
  wlan0=$(( $(counter "$tt_client" wlan0up) + $(counter "$tt_relayns" wlan0down) ))
  two_bytes=$((2 * wlan0))
  one_bytes=$((eth0 - wlan0))
  # With nothing on wlan0 the two-leg flow ran on eth0 alone: its bytes
  # cannot be told from the one-leg flow's there.
  [ "$wlan0" -gt 0 ] || two_bytes=0
  report "eth0_wire_bytes_$p" "$eth0"
  report "wlan0_wire_bytes_$p" "$wlan0"
  for flow in two one tcp; do
    name=$flow
    [ $flow = two ] && name=two_leg
    [ $flow = one ] && name=one_leg
    report "${name}_oneway_p50_ms_$p" "$(value $flow oneway_p50_ms)"
    report "${name}_oneway_p99_ms_$p" "$(value $flow oneway_p99_ms)"
    report "${name}_rtt_p99_ms_$p" "$(value $flow rtt_p99_ms)"
    report "${name}_lost_$p" "$(value $flow lost)"
  done
  report "two_leg_bound_p99_ms_$p" "${bound[$p]:-?}"
  report "upgrades_logged_$p" "$upgraded"
  report "two_leg_wire_bytes_$p" "$two_bytes"
  report "one_leg_wire_bytes_$p" "$one_bytes"
  if [ "$one_bytes" -gt 0 ] && [ "$two_bytes" -gt 0 ]; then
    report "wire_ratio_two_over_one_$p" "$(awk -v a="$two_bytes" -v b="$one_bytes" 'BEGIN {printf "%.2f", a / b}')"
  fi
  t=$(value tcp oneway_p99_ms)
  w=$(value two oneway_p99_ms)
  o=$(value one oneway_p99_ms)
  if [ -n "$t" ] && [ -n "$w" ] && [ -n "$o" ]; then
    report "two_over_tcp_p99_$p" "$(awk -v a="$w" -v b="$t" 'BEGIN {printf "%.2f", a / b}')"
    report "two_over_one_leg_p99_$p" "$(awk -v a="$w" -v b="$o" 'BEGIN {printf "%.2f", a / b}')"
    [ "$p" = 5 ] && ratio=$(awk -v a="$t" -v b="$w" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
  fi
done
report "seconds_per_rate" "$seconds"
report "ratio_tcp_p99_over_two_leg_p99_at_5" "${ratio:-n/a}"
