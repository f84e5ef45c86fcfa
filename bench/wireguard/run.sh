#!/usr/bin/env bash
# WireGuard throughput and latency: our device against our device, and
# wireguard-go against wireguard-go, each pair in two namespaces joined by
# a veth pair, side by side in one run. Prints single-stream iperf3 TCP
# throughput through each tunnel and the round-trip time ping adds over the
# bare veth (p50/p99); ratio = our throughput over wireguard-go's.
# Needs root, wireguard-go, wg, iperf3 and ping.
set -euo pipefail
dir=$1
shift
secs=${WG_BENCH_SECONDS:-5}
peer="$dir/tools/wgpeer/wgpeer"
[ -x "$peer" ] || { echo "missing $peer" >&2; exit 1; }
id=$$
tmp=$(mktemp -d)
pids=()
nss=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for ns in "${nss[@]}"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

hex() { echo "$1" | base64 -d | od -An -tx1 -v | tr -d ' \n'; }

# pair NAME: namespaces NAME-x (10.8.0.1) and NAME-y (10.8.0.2) over veth 192.168.88.0/24
pair() {
  local x="wgb-$1-x-$id" y="wgb-$1-y-$id"
  ip netns add "$x"; nss+=("$x")
  ip netns add "$y"; nss+=("$y")
  ip link add vx netns "$x" type veth peer name vy netns "$y"
  ip -n "$x" addr add 192.168.88.1/24 dev vx
  ip -n "$y" addr add 192.168.88.2/24 dev vy
  for ns in "$x" "$y"; do ip -n "$ns" link set lo up; done
  ip -n "$x" link set vx up; ip -n "$y" link set vy up
}

keys() {
  kx=$(wg genkey); ky=$(wg genkey)
  px=$(echo "$kx" | wg pubkey); py=$(echo "$ky" | wg pubkey)
}

# Interface names differ per namespace: wireguard-go's control sockets
# live in one directory for all namespaces.
ours() {
  local ns=$1 key=$2 port=$3 peerpub=$4 peerport=$5 me=$6 other=$7 otherhost=$8 dev=$9
  cat > "$tmp/$ns.conf" <<C
private_key=$(hex "$key")
listen_port=$port
public_key=$(hex "$peerpub")
endpoint=$otherhost:$peerport
allowed_ip=$other/32
C
  ip netns exec "$ns" "$peer" --name "$dev" --address "$me/24" --mtu 1420 --config "$tmp/$ns.conf" \
    --dns-state "$tmp/$ns.dns" 2>"$tmp/$ns.log" &
  pids+=($!)
}

wggo() {
  local ns=$1 key=$2 port=$3 peerpub=$4 peerport=$5 me=$6 other=$7 otherhost=$8 dev=$9
  ip netns exec "$ns" wireguard-go -f "$dev" >"$tmp/$ns.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do ip -n "$ns" link show "$dev" >/dev/null 2>&1 && break; sleep 0.1; done
  echo "$key" > "$tmp/$ns.key"
  ip netns exec "$ns" wg set "$dev" private-key "$tmp/$ns.key" listen-port "$port" \
    peer "$peerpub" allowed-ips "$other/32" endpoint "$otherhost:$peerport"
  ip -n "$ns" addr add "$me/24" dev "$dev"
  ip -n "$ns" link set "$dev" mtu 1420 up
}

wait_link() {
  for _ in $(seq 50); do ip netns exec "$1" ping -c1 -W1 "$2" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "no path to $2 in $1" >&2
  exit 1
}

throughput() {  # ns-server ns-client addr -> Mbit/s received
  ip netns exec "$1" iperf3 -s -1 -D -B "$3" >/dev/null
  sleep 0.3
  ip netns exec "$2" iperf3 -c "$3" -t "$secs" -f m 2>/dev/null | awk '/receiver/ {print $(NF-2)}'
}

rtts() {  # ns addr count -> one rtt per line (us)
  ip netns exec "$1" ping -n -c "$3" -i 0.005 -s 64 "$2" 2>/dev/null |
    sed -n 's/.*time=\([0-9.]*\) ms/\1/p' | awk '{printf "%.1f\n", $1 * 1000}'
}

pct() {  # file fraction
  sort -n "$1" | awk -v f="$2" '{a[NR]=$1} END {i=int(NR*f); if (i<1) i=1; if (i>NR) i=NR; print a[i]}'
}

pair ours
keys
ours "wgb-ours-x-$id" "$kx" 51820 "$py" 51821 10.8.0.1 10.8.0.2 192.168.88.2 "ox$id"
ours "wgb-ours-y-$id" "$ky" 51821 "$px" 51820 10.8.0.2 10.8.0.1 192.168.88.1 "oy$id"
pair go
keys
wggo "wgb-go-x-$id" "$kx" 51820 "$py" 51821 10.8.0.1 10.8.0.2 192.168.88.2 "gx$id"
wggo "wgb-go-y-$id" "$ky" 51821 "$px" 51820 10.8.0.2 10.8.0.1 192.168.88.1 "gy$id"
wait_link "wgb-ours-x-$id" 10.8.0.2
wait_link "wgb-go-x-$id" 10.8.0.2

# Alternate the two, twice, and keep each one's better run.
best_ours=0 best_go=0
for _ in 1 2; do
  t=$(throughput "wgb-ours-y-$id" "wgb-ours-x-$id" 10.8.0.2); t=${t:-0}
  best_ours=$(awk -v a="$best_ours" -v b="$t" 'BEGIN {print (b > a) ? b : a}')
  t=$(throughput "wgb-go-y-$id" "wgb-go-x-$id" 10.8.0.2); t=${t:-0}
  best_go=$(awk -v a="$best_go" -v b="$t" 'BEGIN {print (b > a) ? b : a}')
done

# Round-trip samples in alternating rounds, so that the shared machine's
# load falls on both tunnels alike.
: > "$tmp/ours.rtt"; : > "$tmp/ours-veth.rtt"; : > "$tmp/go.rtt"; : > "$tmp/go-veth.rtt"
for _ in $(seq 16); do
  rtts "wgb-ours-x-$id" 10.8.0.2 50 >> "$tmp/ours.rtt"
  rtts "wgb-go-x-$id" 10.8.0.2 50 >> "$tmp/go.rtt"
  rtts "wgb-ours-x-$id" 192.168.88.2 50 >> "$tmp/ours-veth.rtt"
  rtts "wgb-go-x-$id" 192.168.88.2 50 >> "$tmp/go-veth.rtt"
done

add() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f", a - b}'; }
o50=$(add "$(pct "$tmp/ours.rtt" 0.5)" "$(pct "$tmp/ours-veth.rtt" 0.5)")
o99=$(add "$(pct "$tmp/ours.rtt" 0.99)" "$(pct "$tmp/ours-veth.rtt" 0.99)")
g50=$(add "$(pct "$tmp/go.rtt" 0.5)" "$(pct "$tmp/go-veth.rtt" 0.5)")
g99=$(add "$(pct "$tmp/go.rtt" 0.99)" "$(pct "$tmp/go-veth.rtt" 0.99)")

echo "tcp_ours_mbit_s: $best_ours"
echo "tcp_wireguard_go_mbit_s: $best_go"
echo "added_rtt_ours_p50_us: $o50"
echo "added_rtt_ours_p99_us: $o99"
echo "added_rtt_wireguard_go_p50_us: $g50"
echo "added_rtt_wireguard_go_p99_us: $g99"
echo "rtt_samples: $(wc -l < "$tmp/ours.rtt")/$(wc -l < "$tmp/go.rtt")"
echo "load_average: $(cut -d' ' -f1 /proc/loadavg)"
awk -v a="$best_ours" -v b="$best_go" 'BEGIN {printf "ratio: %.2f\n", (b > 0) ? a / b : 0}'
