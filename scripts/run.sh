#!/usr/bin/env bash
# Runs the engine end to end in two network namespaces and shows what went
# through it. A client namespace holds the engine (TUN inbound with auto
# route, the router with a DNS hijack rule for port 53, the DNS router on a
# UDP server, the direct outbound); a server namespace, joined by a veth
# pair, holds dnsmasq, an HTTP server and a UDP echo. curl, dig and a UDP
# client run in the client namespace, so their traffic crosses the engine.
# The server namespace also runs the test coordination server
# (tools/coordserver, in plain text on the namespace's loopback) behind nginx
# (tools/coordserver/front.sh: TLS with a certificate of a test CA made
# here): the engine's coordinator, trusting that CA, connects to it, checks
# its session, runs the nine sync steps, and turns a pushed profile into its
# router and DNS rules, which the profile's delete push removes again.
# Everything made here is removed at the end, also after a failure.
#
#   scripts/run.sh                  installs the packages, builds the program
#                                   (build-run/src/cmd/velkor), then runs
#   scripts/run.sh --binary PATH    runs an engine built elsewhere (the CTest
#                                   test does this); the tunnel part's
#                                   programs are taken from the same build
#                                   unless --relay, --harness, --legs and
#                                   --traffic name them
#
# Then the main job runs through the tunnel (scripts/run-tunnel.sh): the
# engine with two uplinks to velkor-relay, game traffic and curl through the
# tunnel and directly over the lossy uplink, side by side.
#
# Exit status: 0 when every client got exactly what the servers sent and the
# engine logged the flows, 1 otherwise, 77 when this build of the engine
# lacks a component the run needs (it says which). Needs root (it asks sudo
# for the run itself).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

binary=""
relay="" harness="" legs="" traffic=""
while [ $# -gt 0 ]; do
  case $1 in
    --binary) binary=$2; shift 2 ;;
    --relay) relay=$2; shift 2 ;;
    --harness) harness=$2; shift 2 ;;
    --legs) legs=$2; shift 2 ;;
    --traffic) traffic=$2; shift 2 ;;
    *) echo "usage: scripts/run.sh [--binary PATH [--relay PATH --harness PATH --legs PATH --traffic PATH]]" >&2
       exit 2 ;;
  esac
done

if [ -z "$binary" ]; then
  scripts/setup.sh
  . scripts/configure-run.sh
  cmake --build build-run -j"${VELKOR_JOBS:-$(nproc)}" --target velkor velkor-relay vrnengine velkor-legs gametraffic
  binary=$root/build-run/src/cmd/velkor
fi
binary=$(realpath "$binary")
# The tunnel part's programs, from the engine's build unless named.
build=$(dirname "$binary")/../..
relay=${relay:-$(dirname "$binary")/velkor-relay}
harness=${harness:-$build/tools/vrnengine/vrnengine}
legs=${legs:-$build/tools/impair/velkor-legs}
traffic=${traffic:-$build/tools/gametraffic/gametraffic}
if [ "$(id -u)" -ne 0 ]; then
  exec sudo "$0" --binary "$binary" --relay "$relay" --harness "$harness" --legs "$legs" --traffic "$traffic"
fi
command -v nginx >/dev/null || { echo "run: nginx is missing (scripts/setup.sh installs it)" >&2; exit 1; }

# Names unique to this run; a run killed before its clean-up leaves names
# whose process is gone, and those are removed first.
id=$$
prefix=vkrun
client=$prefix-c-$id
server=$prefix-s-$id
work=$(mktemp -d /tmp/velkor-run.XXXXXX)
for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^$prefix-[cs]-[0-9]*$" || true); do
  owner=${ns##*-}
  if ! kill -0 "$owner" 2>/dev/null; then
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  fi
done

pids=()
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for ns in "$client" "$server"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to $1 tenths of a second for the command after it to succeed.
# The limits are for a loaded host: a wait ends once its condition holds.
wait_for() {
  local tries=$1
  shift
  for _ in $(seq "$tries"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

# The link between the namespaces, with dnsmasq on the server's end as the
# DNS server of the local network; the HTTP server and the echo sit on an
# address behind it, which the client reaches only by its default route, so
# their traffic crosses the TUN device.
server_ip=10.203.0.1
client_ip=10.203.0.2
service_ip=10.204.0.1
# Nobody listens here: only a hijacked query gets an answer.
dns_ip=192.0.2.53
name=web.velkor.test
http_port=8080
echo_port=9000

ip netns add "$client"
ip netns add "$server"
ip link add "vk$id-c" netns "$client" type veth peer name "vk$id-s" netns "$server"
ip -n "$client" addr add "$client_ip/24" dev "vk$id-c"
ip -n "$server" addr add "$server_ip/24" dev "vk$id-s"
for ns in "$client" "$server"; do
  ip -n "$ns" link set lo up
done
ip -n "$server" addr add "$service_ip/32" dev lo
ip -n "$client" link set "vk$id-c" up
ip -n "$server" link set "vk$id-s" up
# A lower priority than the default route the TUN inbound adds, as on a host
# with its own uplink.
ip -n "$client" route add default via "$server_ip" metric 100
# Programs run with `ip netns exec` read this as their resolv.conf.
mkdir -p "/etc/netns/$client"
echo "nameserver $dns_ip" >"/etc/netns/$client/resolv.conf"
coord_name=coord.velkor.test
printf '127.0.0.1 localhost\n%s %s\n' "$server_ip" "$coord_name" >"/etc/netns/$client/hosts"

# The server side: a name, a file and an echo.
ip netns exec "$server" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
  --bind-interfaces --listen-address="$server_ip" --port=53 --user=root \
  --local=/velkor.test/ --host-record="$name,$service_ip" --log-queries --log-facility="$work/dnsmasq.log" \
  --pid-file="$work/dnsmasq.pid" &
pids+=($!)
mkdir -p "$work/www"
head -c 1048576 /dev/urandom >"$work/www/blob"
ip netns exec "$server" python3 -m http.server "$http_port" --bind "$service_ip" --directory "$work/www" \
  >"$work/http.log" 2>&1 &
pids+=($!)
ip netns exec "$server" socat "UDP4-RECVFROM:$echo_port,bind=$service_ip,fork" PIPE 2>"$work/echo.log" &
pids+=($!)
wait_for 300 ip netns exec "$server" bash -c "exec 3<>/dev/tcp/$service_ip/$http_port" ||
  { echo "run: the HTTP server did not start" >&2; exit 1; }
wait_for 300 grep -q "started, version" "$work/dnsmasq.log" ||
  { echo "run: dnsmasq did not start" >&2; cat "$work/dnsmasq.log" >&2; exit 1; }

# The coordination server: the schema's Python classes made from the same
# schema file as the engine's, a token only the two know; nginx in front of
# it with a certificate for its name from a test CA the engine is told to
# trust.
mkdir -p "$work/gen"
protoc -I "$root/proto" --python_out="$work/gen" "$root/proto/data/coordinator.proto" "$root/proto/data/stats.proto"
head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$work/token"
chmod 600 "$work/token"
mkfifo "$work/coord.in"
# Held open so that the server's stdin stays open until the script ends.
exec 7<>"$work/coord.in"
ip netns exec "$server" env COORDSERVER_HOST=127.0.0.1 /usr/bin/python3 "$root/tools/coordserver/coordserver.py" \
  --proto-dir "$work/gen" <"$work/coord.in" >"$work/coord.ports" 2>"$work/coord.log" &
pids+=($!)
wait_for 300 grep -q "^control " "$work/coord.ports" ||
  { echo "run: the coordination server did not start" >&2; cat "$work/coord.log" >&2; exit 1; }
coord_ws=$(awk '$1 == "ws" {print $2}' "$work/coord.ports")
coord_sync=$(awk '$1 == "http" {print $2}' "$work/coord.ports")
coord_control=$(awk '$1 == "control" {print $2}' "$work/coord.ports")
coord_port=8443
ip netns exec "$server" "$root/tools/coordserver/front.sh" "$work/front" "DNS:$coord_name" "$server_ip:$coord_port" \
  "127.0.0.1:$coord_ws" "127.0.0.1:$coord_sync" >"$work/front.log" 2>&1 &
pids+=($!)
wait_for 300 test -f "$work/front/nginx.pid" ||
  { echo "run: nginx did not start" >&2; cat "$work/front.log" "$work/front/nginx-error.log" >&2; exit 1; }
# One exchange with the server's control port (from its own namespace).
control() {
  ip netns exec "$server" curl -sS --max-time 5 -X "$1" -H 'Content-Type: application/json' \
    ${3:+--data "$3"} "http://127.0.0.1:$coord_control$2"
}
# The catalogue: an enabled title with a node and a region; the user's data
# has the title switched on. Its profile comes later, by a push.
control POST /catalog '{"titles":[{"id":"t1","enabled":true}],"nodes":[{"id":"n1"}],"regions":[{"tag":"eu"}],
  "user_data":{"title_states":{"t1":{"titleId":"t1","active":true}}}}' >/dev/null

cat >"$work/config.json" <<EOF
{
  "log": {"level": "info"},
  "dns": {
    "servers": [{"type": "udp", "tag": "dnsmasq", "server": "$server_ip"}],
    "final": "dnsmasq"
  },
  "inbounds": [{
    "type": "tun", "tag": "tun-in", "interface_name": "velkor0",
    "address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"], "auto_route": true,
    "stack": "userspace"
  }],
  "outbounds": [{"type": "direct", "tag": "direct-out"}],
  "route": {
    "rules": [{"port": 53, "action": "hijack-dns"}],
    "final": "direct-out",
    "auto_detect_interface": true
  }
}
EOF

echo "== engine configuration"
cat "$work/config.json"
ip netns exec "$client" "$binary" -c "$work/config.json" --coordinator "$coord_name:$coord_port" \
  --token-file "$work/token" --coordinator-ca "$work/front/ca.pem" >"$work/engine.out" 2>"$work/engine.log" &
engine=$!
pids+=("$engine")
started() { grep -q "velkor started" "$work/engine.log" || ! kill -0 "$engine" 2>/dev/null; }
wait_for 600 started || true
if ! grep -q "velkor started" "$work/engine.log"; then
  echo "== engine log"
  cat "$work/engine.log"
  if ! kill -0 "$engine" 2>/dev/null && grep -q "is not included in this build" "$work/engine.log"; then
    missing=$(grep -o '[a-zA-Z /-]* is not included in this build' "$work/engine.log" | head -1 | sed 's/^ *//')
    echo "run: skipped: this build of the engine lacks a part of the run: $missing"
    exit 77
  fi
  echo "run: the engine did not start" >&2
  exit 1
fi
echo "== routes in the client namespace"
ip -n "$client" route show table all | grep -v "^local\|^broadcast\|^multicast\|fe80\|ff00" || true

failed=0
# A capture whose grep finds nothing ends in "|| true": under set -e it would
# end the script silently instead of reaching its FAILED line.
check() {
  local what=$1 got=$2 want=$3
  if [ "$got" = "$want" ]; then
    echo "ok: $what"
  else
    echo "FAILED: $what: got '$got', want '$want'"
    failed=1
  fi
}

echo "== clients"
dig_out=$(ip netns exec "$client" dig +short +time=3 +tries=1 @"$dns_ip" "$name" A 2>&1 || true)
echo "dig @$dns_ip $name A: $dig_out"
check "dig through the DNS hijack" "$dig_out" "$service_ip"

curl_out=$work/blob.curl
curl_status=$(ip netns exec "$client" curl -sS --max-time 10 -o "$curl_out" -w '%{http_code} %{size_download}' \
  "http://$name:$http_port/blob" 2>&1 || true)
echo "curl http://$name:$http_port/blob: $curl_status"
if [ -f "$curl_out" ] && cmp -s "$curl_out" "$work/www/blob"; then same=yes; else same=no; fi
check "curl status and size" "$curl_status" "200 1048576"
check "curl bytes equal the served file" "$same" "yes"

payload="velkor udp echo $id"
echo_out=$(printf '%s' "$payload" | ip netns exec "$client" socat -t 3 - "UDP4:$service_ip:$echo_port" 2>&1 || true)
echo "udp echo $service_ip:$echo_port: $echo_out"
check "UDP echo" "$echo_out" "$payload"

# The engine's own account of the flows.
log_has() {
  if grep -qF "$2" "$work/engine.log"; then echo "ok: log: $1"; else echo "FAILED: log: $1: no line with '$2'"; failed=1; fi
}
log_has "HTTP connection from the TUN device" "inbound connection to $service_ip:$http_port"
log_has "HTTP connection dialled" "outbound connection to $service_ip:$http_port"
log_has "UDP flow from the TUN device" "inbound packet connection to $service_ip:$echo_port"
# The UDP flow's outbound line carries the log id of its inbound line.
flow_id=$(grep -F "inbound packet connection to $service_ip:$echo_port" "$work/engine.log" | grep -o '\[[0-9]* ' | head -1 || true)
if [ -n "$flow_id" ] && grep -F "$flow_id" "$work/engine.log" | grep -q "outbound packet connection"; then
  echo "ok: log: UDP flow dialled"
else
  echo "FAILED: log: UDP flow dialled: no outbound packet connection line with the flow's log id"
  failed=1
fi
log_has "DNS query hijacked" "inbound packet connection to $dns_ip:53"
if grep -qE "exchanged A ${name//./\\.}\. [0-9]+ IN A ${service_ip//./\\.}" "$work/engine.log"; then
  echo "ok: log: the DNS router's answer"
else
  echo "FAILED: log: no answer of the DNS router for $name"
  failed=1
fi
if ! grep -q "query\[A\] $name" "$work/dnsmasq.log"; then
  echo "FAILED: dnsmasq saw no query for $name"
  failed=1
else
  echo "ok: dnsmasq answered $name"
fi

echo "== coordinator"
wait_for 600 grep -q "event sync-state: done" "$work/engine.log" || true
log_has "WebSocket link over TLS through nginx" "websocket connected: $coord_name:$coord_port"
log_has "the sync's end announced" "event sync-state: done"
log_has "connected status announced" "event status: 1"
if grep -qE "^startup: sync [0-9]+ms: server versions [0-9]+ms, regions [0-9]+ms, geoip overrides [0-9]+ms, titles [0-9]+ms, profiles [0-9]+ms, node groups [0-9]+ms, routes [0-9]+ms, nodes [0-9]+ms, userdata [0-9]+ms$" "$work/engine.out"; then
  echo "ok: the startup line of the sync"
else
  echo "FAILED: no startup line of the nine steps and the user data on standard output"
  failed=1
fi
# What the server got, in order: the session check, then the steps (heartbeats and the ticket poll run on their own clocks).
received_types() { control GET /received | python3 -c 'import json, sys; print(" ".join(e["type"] for e in json.load(sys.stdin)))'; }
steps=$(received_types | tr ' ' '\n' | grep -vE "^(HEARTBEAT|POLL_TICKET_CHANGES)$" | head -10 | tr '\n' ' ' || true)
check "session check and sync steps at the server" "$steps" \
  "UPDATE_SESSION UPDATE_SERVER_VERSIONS UPDATE_GET_REGIONS UPDATE_GET_GEOIP_OVERRIDES UPDATE_GET_TITLES UPDATE_GET_PROFILES UPDATE_GET_NODE_GROUPS UPDATE_ROUTES_DATA UPDATE_GET_NODES UPDATE_USER_DATA "
headers=$(control GET /headers)
if printf '%s' "$headers" | grep -qF "\"Bearer $(cat "$work/token")\""; then
  echo "ok: the token reached the server"
else
  echo "FAILED: the upgrade carried no bearer token"
  failed=1
fi
if grep -qF "$(cat "$work/token")" "$work/engine.log" "$work/engine.out"; then
  echo "FAILED: the token appears in the engine's output"
  failed=1
fi
# A profile of the switched-on title, enabled by default, pushed: its rule
# set names a program and a domain.
rule=$(printf '%s' '{"version":1,"rules":[{"process_name":["game.exe"],"domain_suffix":["game.velkor.test"]}]}' | base64 -w0)
control POST /push "{\"type\":\"BROADCAST_PROFILE_UPDATE\",\"record\":\"Profile\",
  \"json\":{\"id\":\"p1\",\"title_id\":\"t1\",\"flags\":16384,\"route_action\":\"route\",\"rule\":\"$rule\"}}" >/dev/null
# Both rules: the DNS rule's line comes first, the router rule's after it.
wait_for 600 bash -c "grep -q 'profile DNS rule p1: ' '$work/engine.log' && grep -q 'profile rule p1: ' '$work/engine.log'" || true
rule_line=$(grep -F "profile rule p1: " "$work/engine.log" | tail -1 || true)
echo "router rule: ${rule_line#*profile rule p1: }"
case $rule_line in
  *game.velkor.test*game.exe*find-node* | *game.exe*game.velkor.test*find-node*) echo "ok: router rule of the pushed profile" ;;
  *) echo "FAILED: no find-node router rule with the profile's program and domain"; failed=1 ;;
esac
dns_line=$(grep -F "profile DNS rule p1: " "$work/engine.log" | tail -1 || true)
echo "DNS rule: ${dns_line#*profile DNS rule p1: }"
case $dns_line in
  *game.velkor.test*remote-velkor-proxied*) echo "ok: DNS rule of the pushed profile" ;;
  *) echo "FAILED: no DNS rule with the profile's domain to the proxied server"; failed=1 ;;
esac
saved=no
for _ in $(seq 300); do
  if received_types | grep -q SAVE_PROFILE_STATE; then saved=yes; break; fi
  sleep 0.1
done
if [ "$saved" = yes ]; then
  echo "ok: the profile's default state saved at the server"
else
  echo "FAILED: the server got no SAVE_PROFILE_STATE"
  failed=1
fi
control POST /push '{"type":"BROADCAST_PROFILE_DELETE","raw":"p1"}' >/dev/null
wait_for 600 bash -c "grep -q 'profile rule removed: p1' '$work/engine.log' && grep -q 'profile DNS rule removed: p1' '$work/engine.log'" || true
log_has "router rule removed by the delete push" "profile rule removed: p1"
log_has "DNS rule removed by the delete push" "profile DNS rule removed: p1"

kill -TERM "$engine"
wait_for 300 bash -c "! kill -0 $engine" || { echo "FAILED: the engine did not stop on SIGTERM"; failed=1; }
wait "$engine" 2>/dev/null && engine_status=0 || engine_status=$?
check "engine exit status" "$engine_status" "0"
if ip -n "$client" link show velkor0 >/dev/null 2>&1 || ip -n "$client" route show table all | grep -q velkor0; then
  echo "FAILED: the TUN device or its routes outlived the engine"
  failed=1
else
  echo "ok: the TUN device and its routes are gone"
fi
# nginx logs the upgraded connection once it has ended.
if wait_for 300 grep -qF '"GET /coordinator.Coordinate HTTP/1.1" 101 ' "$work/front/nginx-access.log"; then
  echo "ok: the link went through nginx"
else
  echo "FAILED: nginx logged no upgraded connection"
  failed=1
fi

echo "== engine log"
cat "$work/engine.log"
echo "== engine output"
cat "$work/engine.out"
echo "== dnsmasq log"
grep -v "^$" "$work/dnsmasq.log" | sed 's/^[A-Z][a-z]* *[0-9]* [0-9:]* //' || true

echo "== through the tunnel"
tunnel_status=0
"$root/scripts/run-tunnel.sh" --harness "$harness" --relay "$relay" --legs "$legs" --traffic "$traffic" ||
  tunnel_status=$?
case $tunnel_status in
  0) ;;
  77) echo "run: the tunnel part was skipped" ;;
  *) echo "FAILED: the tunnel part"; failed=1 ;;
esac
if [ "$failed" -ne 0 ]; then
  echo "run: FAILED"
  exit 1
fi
echo "run: everything went through"
