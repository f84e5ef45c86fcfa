# Sourced by scripts/run-tunnel.sh and bench/tunnel/run.sh: the tunnel's
# topology for a script. velkor-legs holds a client namespace with eth0 and
# wlan0 (each its own delay bridge) to one relay namespace running
# velkor-relay, and the game server behind it with the game-traffic echo
# (UDP and TCP, port 9000), a socat echo (port 7) and an HTTP server (8080).
# The engine (vrnengine: the recording fake coordinator from a fixture) runs
# in the client namespace with its TUN inbound; a find-node rule sends the
# game server to the "vrn" outbound. A socket bound to wlan0 (or eth0)
# reaches the game server directly, past the TUN device, by a routing rule
# of that interface.
#
# The caller sets: tt_legs, tt_relay, tt_harness, tt_traffic (programs),
# tt_work (a directory of its own), tt_delay (ms each way), and calls
# tt_trap_cleanup once it has sourced this file. Functions return 1 with a
# message on error.

tt_server_ip=10.79.0.1
tt_echo_port=9000
tt_http_port=8080
tt_relay_port=7443
tt_user=6f1c2a3b-4d5e-4f60-8172-839405a6b7c8
tt_session=00112233-4455-6677-8899-aabbccddeeff
tt_pids=()

tt_wait_for() {
  local tries=$1
  shift
  for _ in $(seq "$tries"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

# The topology, the relay and the echo; sets tt_client, tt_relayns, tt_server.
tt_up() {
  mkdir -p "$tt_work/www"
  mkfifo "$tt_work/legs.in"
  exec 8<>"$tt_work/legs.in"
  "$tt_legs" --prefix "${tt_prefix:-vktun}" --leg "eth0:$tt_delay" --leg "wlan0:$tt_delay" --http-dir "$tt_work/www" \
    <&8 >"$tt_work/legs.out" 2>"$tt_work/legs.log" &
  tt_legs_pid=$!
  tt_pids+=("$tt_legs_pid")
  tt_wait_for 300 grep -q "^ready$" "$tt_work/legs.out" ||
    { echo "the topology did not come up" >&2; cat "$tt_work/legs.log" >&2; return 1; }
  tt_client=$(awk '$1 == "client" {print $2}' "$tt_work/legs.out")
  tt_relayns=$(awk '$1 == "relay" {print $2}' "$tt_work/legs.out")
  tt_server=$(awk '$1 == "server" {print $2}' "$tt_work/legs.out")
  # The direct path: only sockets bound to an uplink; everything else to the
  # game server takes the TUN device.
  ip -n "$tt_client" route del "$tt_server_ip/32" 2>/dev/null || true
  ip -n "$tt_client" -6 route del fd79::1/128 2>/dev/null || true
  # The host's own uplink (the engine's default interface), below the
  # default route the TUN inbound adds.
  ip -n "$tt_client" route add default via 10.77.0.2 dev eth0 metric 100
  local k=0
  for dev in eth0 wlan0; do
    ip -n "$tt_client" rule add oif "$dev" lookup $((170 + k)) priority 100
    ip -n "$tt_client" route add "$tt_server_ip/32" via "10.77.$k.2" dev "$dev" table $((170 + k))
    k=$((k + 1))
  done
  cat >"$tt_work/relay.json" <<EOR
{
  "log": {"level": "info"},
  "inbounds": [{"type": "vrn", "tag": "vrn-in", "listen": "::", "listen_port": $tt_relay_port,
    "users": [{"user_id": "$tt_user", "session_id": "$tt_session", "routes": 4}]}],
  "outbounds": [{"type": "direct", "tag": "direct-out"}],
  "route": {"final": "direct-out"}
}
EOR
  ip netns exec "$tt_relayns" "$tt_relay" -c "$tt_work/relay.json" >"$tt_work/relay.out" 2>"$tt_work/relay.log" &
  tt_pids+=($!)
  ip netns exec "$tt_server" "$tt_traffic" echo --listen "$tt_server_ip" --port "$tt_echo_port" \
    2>"$tt_work/echo.log" &
  tt_pids+=($!)
  ip netns exec "$tt_server" "$tt_traffic" echo --tcp --listen "$tt_server_ip" --port "$tt_echo_port" \
    2>"$tt_work/echo-tcp.log" &
  tt_pids+=($!)
  tt_wait_for 100 ip netns exec "$tt_relayns" bash -c "ss -Hlnu | grep -q :$tt_relay_port" ||
    { echo "velkor-relay did not listen" >&2; cat "$tt_work/relay.log" >&2; return 1; }
  tt_wait_for 100 ip netns exec "$tt_server" bash -c "ss -Hlnt | grep -q :$tt_echo_port" ||
    { echo "the echo did not listen" >&2; cat "$tt_work/echo-tcp.log" >&2; return 1; }
}

# A command to the topology: tt_legs_cmd loss 1 5
tt_legs_cmd() {
  local before
  before=$(grep -c "^ok$\|^error" "$tt_work/legs.out" || true)
  echo "$*" >&8
  tt_wait_for 100 bash -c "[ \$(grep -c '^ok$\|^error' '$tt_work/legs.out') -gt $before ]" ||
    { echo "the topology did not answer '$*'" >&2; return 1; }
  if tail -1 "$tt_work/legs.out" | grep -q "^error"; then
    tail -1 "$tt_work/legs.out" >&2
    return 1
  fi
}

# The engine's fixture and configuration: profile p1 over both uplinks.
tt_engine_files() {
  local ifaces='"eth0", "wlan0"'

  cat >"$tt_work/fixture.json" <<EOF2
{
  "credentials": {"user_id": "$tt_user", "session_id": "$tt_session", "routes": 4},
  "node": {"id": "relayA", "name": "relay-a"},
  "server_version": {"port": $tt_relay_port},
  "relay_route": {"tag": "relayA-ipv4-udp", "addr": "10.77.0.2", "routes": [
    {"hops": [{"ip": "10.77.0.2"}], "udp_available": true, "tcp_available": true},
    {"hops": [{"ip": "10.77.1.2"}], "udp_available": true, "tcp_available": true}]},
  "profile_interfaces": {"p1": [$ifaces]},
  "interfaces": {
    "eth0": {"udp_routes": 1, "tcp_routes": 0, "hop_prefix": "10.77.0."},
    "wlan0": {"udp_routes": 1, "tcp_routes": 0, "hop_prefix": "10.77.1."}
  }
}
EOF2
  cat >"$tt_work/engine.json" <<EOF2
{
  "log": {"level": "${tt_log_level:-info}"},
  "inbounds": [{
    "type": "tun", "tag": "tun-in", "interface_name": "velkor0",
    "address": ["172.19.0.1/30"], "auto_route": true, "stack": "userspace"
  }],
  "outbounds": [{"type": "direct", "tag": "direct-out"}, {"type": "vrn", "tag": "vrn"}],
  "route": {
    "rules": [{"ip_cidr": ["$tt_server_ip/32"], "action": "find-node",
      "Profile": {"id": "p1", "flags": 2}, "ProfileState": {"active": true, "profileId": "p1"}}],
    "final": "direct-out",
    "auto_detect_interface": true
  }
}
EOF2
}

# The engine from the files of tt_engine_files, its log in
# $tt_work/engine.log; sets tt_engine.
tt_engine_start() {
  local
  ip netns exec "$tt_client" "$tt_harness" -c "$tt_work/engine.json" --fixture "$tt_work/fixture.json" \
    --calls "$tt_work/calls.txt" >"$tt_work/engine.out" 2>"$tt_work/engine.log" &
  tt_engine=$!
  tt_pids+=("$tt_engine")
  tt_wait_for 100 bash -c "grep -q 'velkor started' '$tt_work/engine.log' || ! kill -0 $tt_engine" || true
  grep -q "velkor started" "$tt_work/engine.log" ||
    { echo "the engine did not start" >&2; cat "$tt_work/engine.log" >&2; return 1; }
  tt_wait_for 50 ip -n "$tt_client" link show velkor0 || { echo "no TUN device" >&2; return 1; }
}

tt_engine_down() {
  kill -TERM "$tt_engine" 2>/dev/null || true
  tt_reap "$tt_engine" 100
}

# Waits up to TENTHS tenths of a second for PID to end after its SIGTERM,
# then kills and reaps it.
tt_reap() {
  local pid=$1 tenths=$2
  for _ in $(seq "$tenths"); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Every process started here, then the topology (velkor-legs removes its
# namespaces when its input ends).
tt_cleanup() {
  local pid
  # Traffic senders still running (the caller lists them in tt_senders
  # while they run).
  for pid in ${tt_senders:-}; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in ${tt_senders:-}; do wait "$pid" 2>/dev/null || true; done
  for pid in "${tt_pids[@]}"; do
    [ "$pid" = "${tt_legs_pid:-}" ] && continue
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${tt_pids[@]}"; do
    [ "$pid" = "${tt_legs_pid:-}" ] && continue
    tt_reap "$pid" 50
  done
  if [ -n "${tt_legs_pid:-}" ]; then
    exec 8>&- || true
    kill -TERM "$tt_legs_pid" 2>/dev/null || true
    tt_reap "$tt_legs_pid" 100
    # A killed holder leaves its namespaces: its names carry its id.
    local ns
    for ns in $(ip netns list | awk '{print $1}' | grep "^${tt_prefix:-vktun}${tt_legs_pid}x" || true); do
      ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
      ip netns del "$ns" 2>/dev/null || true
    done
  fi
}

# The caller's exit trap: everything made here and tt_work go on any exit;
# SIGINT and SIGTERM end the run with 130.
tt_finish() {
  local status=$?
  tt_cleanup
  rm -rf "$tt_work"
  exit "$status"
}
tt_trap_cleanup() {
  trap tt_finish EXIT
  trap 'exit 130' INT TERM
}
