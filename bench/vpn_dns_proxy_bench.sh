#!/usr/bin/env bash
# The DNS path through the VPN (by hand, never in CI; needs root and /dev/net/tun): dnsperf in
# the client's tunnelled namespace against the system resolver's address, so that every query
# crosses the TUN device, the TCP/IP stack and the DNS handler's route to the user DNS proxy,
# which answers from its cache; then the same dnsperf straight at one of our DNS proxies on
# loopback (velmora_dns_proxy_runner, cache on), answering from its cache too. With a second
# build (BEFORE_BUILD, an earlier revision), the clients of both builds take turns three
# times each in the same namespaces, and the medians are compared. Prints queries per second
# and average latency and their ratios, then profiles the client under the VPN load with
# perf record -g. The last line is vpn_vs_before= (this build's median queries per second
# over the earlier build's).
#
#   bash bench/vpn_dns_proxy_bench.sh [BUILD_DIR] [SECONDS] [BEFORE_BUILD]
#
# BUILD_DIR (default build) must hold client/velmora_client,
# tests/endpoint/velmora_test_endpoint_server and tests/dns_proxy_runner/velmora_dns_proxy_runner;
# BEFORE_BUILD only client/velmora_client. Nothing is sent off the machine: unbound in a
# namespace of the script's refuses everything but its own zone, the endpoint relays to that
# namespace only, and both proxies ask that unbound alone.
set -euo pipefail
. "$(dirname "$0")/dnsperf_support.sh"

BUILD=${1:-build}
SECONDS_EACH=${2:-10}
BEFORE=${3:-}
CLIENT="$BUILD/client/velmora_client"
ENDPOINT="$BUILD/tests/endpoint/velmora_test_endpoint_server"
RUNNER="$BUILD/tests/dns_proxy_runner/velmora_dns_proxy_runner"
for bin in "$CLIENT" "$ENDPOINT" "$RUNNER"; do
  [ -x "$bin" ] || { echo "no $bin: build velmora_client, velmora_test_endpoint_server and velmora_dns_proxy_runner" >&2; exit 1; }
done
if [ -n "$BEFORE" ] && [ ! -x "$BEFORE/client/velmora_client" ]; then
  echo "no $BEFORE/client/velmora_client" >&2
  exit 1
fi
for tool in unbound dnsperf dig taskset perf ip unshare; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done
if [ "$(id -u)" != 0 ] || [ ! -w /dev/net/tun ]; then
  echo "needs root and /dev/net/tun" >&2
  exit 1
fi

# CPUs (cores 0 and 1 stay free): the client or the loopback proxy, dnsperf, unbound and the
# endpoint; everything else of the run (dig, perf, the shell) on 2-7.
CPU_PROXY=2-3
CPU_PERF=4-5
CPU_UNBOUND=6
CPU_ENDPOINT=7
if [ -z "${VELMORA_BENCH_PINNED:-}" ]; then
  VELMORA_BENCH_PINNED=1 exec taskset -c 2-7 bash "$0" "$@"
fi

TAG=vdb$$
APP_NS=${TAG}a
TARGET_NS=${TAG}s
VETH=${TAG}h
NET=10.205.$((RANDOM % 250 + 1))
RESOLVER=$NET.2

DIR=$(mktemp -d /tmp/velmora-vpndnsbench-XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip link del "$VETH" 2>/dev/null || true
  ip netns del "$APP_NS" 2>/dev/null || true
  ip netns del "$TARGET_NS" 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT

wait_line() { # file pattern seconds
  for _ in $(seq 1 $(($3 * 10))); do
    grep -q -e "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "no \"$2\" in $1:" >&2
  tail -20 "$1" >&2
  return 1
}

ip netns add "$APP_NS"
ip netns add "$TARGET_NS"
ip -n "$APP_NS" link set lo up
ip -n "$TARGET_NS" link set lo up
ip link add "$VETH" type veth peer name eth0 netns "$TARGET_NS"
ip addr add "$NET.1/24" dev "$VETH"
ip link set "$VETH" up
ip -n "$TARGET_NS" addr add "$RESOLVER/24" dev eth0
ip -n "$TARGET_NS" link set eth0 up

# unbound in the target namespace, on its address and on its loopback (for the loopback proxy).
NAMES=500
{
  echo "server:"
  echo "  interface: $RESOLVER"
  echo "  interface: 127.0.0.1"
  echo "  do-ip6: no"
  echo "  do-daemonize: no"
  echo "  use-syslog: no"
  echo "  logfile: \"\""
  echo "  verbosity: 1"
  echo "  chroot: \"\""
  echo "  username: \"\""
  echo "  pidfile: \"\""
  echo "  directory: \"$DIR\""
  echo "  access-control: 0.0.0.0/0 allow"
  echo "  num-threads: 1"
  echo "  module-config: \"iterator\""
  echo "  local-zone: \".\" refuse"
  echo "  local-zone: \"bench.test.\" static"
  echo "  local-zone: \"ipv4only.arpa.\" static"
  echo "  local-data: \"ipv4only.arpa. A 192.0.0.170\""
  for i in $(seq 1 $NAMES); do
    echo "  local-data: \"h$i.bench.test. A 10.0.$((i / 250)).$((i % 250 + 1))\""
  done
  echo "remote-control:"
  echo "  control-enable: no"
} > "$DIR/unbound.conf"
for i in $(seq 1 $NAMES); do echo "h$i.bench.test A"; done > "$DIR/queries.txt"
ip netns exec "$TARGET_NS" taskset -c "$CPU_UNBOUND" unbound -d -c "$DIR/unbound.conf" > "$DIR/unbound.log" 2>&1 &
PIDS+=($!)
wait_line "$DIR/unbound.log" "start of service" 30

# The endpoint on the host's loopback, relaying to the target network.
taskset -c "$CPU_ENDPOINT" "$ENDPOINT" --dir "$DIR" --allow "$NET.0/24" > "$DIR/endpoint.out" 2> "$DIR/endpoint.err" &
PIDS+=($!)
wait_line "$DIR/endpoint.out" "^ready" 30
value() { awk -v k="$1" '$1 == k {print $2; exit}' "$DIR/endpoint.out"; }

# The client in a mount namespace of its own whose resolv.conf names the target's unbound.
echo "nameserver $RESOLVER" > "$DIR/resolv.conf"
cat > "$DIR/run-client" <<SCRIPT
#!/bin/sh
mount --bind "$DIR/resolv.conf" /etc/resolv.conf || exit 99
exec "\$@"
SCRIPT
chmod 755 "$DIR/run-client"
{
  echo "loglevel = \"info\""
  echo "vpn_mode = \"general\""
  echo "dns_upstreams = [\"$RESOLVER:53\"]"
  echo "[endpoint]"
  echo "hostname = \"endpoint.test\""
  echo "addresses = [\"$(value endpoint)\"]"
  echo "username = \"$(value user)\""
  echo "password = \"$(value password)\""
  echo "upstream_protocol = \"http2\""
  echo "has_ipv6 = false"
  echo "certificate = '''"
  cat "$(value ca)"
  echo "'''"
  echo "[listener.tun]"
  echo "included_routes = [\"0.0.0.0/0\"]"
  echo "change_system_dns = false"
  echo "netns = \"$APP_NS\""
} > "$DIR/client.toml"
# Starts the client of a build (its log in DIR/client-N.log); sets CLIENT_PID.
RUN=0
start_client() { # client binary
  RUN=$((RUN + 1))
  CLIENT_LOG="$DIR/client-$RUN.log"
  taskset -c "$CPU_PROXY" unshare -m "$DIR/run-client" "$1" -c "$DIR/client.toml" > "$CLIENT_LOG" 2>&1 &
  CLIENT_PID=$!
  PIDS+=($CLIENT_PID)
  wait_line "$CLIENT_LOG" "vpn_listen: \[0\] Done" 60
  wait_line "$CLIENT_LOG" ": DNS proxy listening on" 60
}
stop_client() {
  kill -TERM "$CLIENT_PID" 2>/dev/null || true
  wait "$CLIENT_PID" 2>/dev/null || true
}

# Our proxy on the host's loopback, asking the same unbound through a loopback port of the target
# namespace's: the runner starts inside that namespace.
mkfifo "$DIR/runner.in"
ip netns exec "$TARGET_NS" taskset -c "$CPU_PROXY" "$RUNNER" --upstream "127.0.0.1:53" --listen udp:127.0.0.1:0 \
    --log-level error < "$DIR/runner.in" > "$DIR/runner.out" &
PIDS+=($!)
exec 9> "$DIR/runner.in"
wait_line "$DIR/runner.out" "^ready" 30
PROXY_PORT=$(awk '$1 == "listener" && $2 == "udp" {print $4; exit}' "$DIR/runner.out")

# The runner lives in the target namespace, so its dnsperf does too.
warm() { # namespace server port
  for i in $(seq 1 $NAMES); do echo "h$i.bench.test"; done > "$DIR/names.txt"
  ip netns exec "$1" dig +nocookie +short +time=5 +tries=2 -p "$3" "@$2" -f "$DIR/names.txt" > /dev/null
}

warm "$TARGET_NS" 127.0.0.1 "$PROXY_PORT"

# One client's run: its cache filled first, then dnsperf through the tunnel; the result is
# added to DIR/NAME.runs.
vpn_run() { # name client binary
  start_client "$2"
  warm "$APP_NS" "$RESOLVER" 53
  run_dnsperf "$1" "$RESOLVER" 53 "$APP_NS" >> "$DIR/$1.runs"
  stop_client
}

ROUNDS=3
echo "dnsperf ${SECONDS_EACH}s each, $NAMES names from the caches, $ROUNDS rounds;" \
  "CPUs: client/proxy $CPU_PROXY, dnsperf $CPU_PERF"
for round in $(seq 1 $ROUNDS); do
  vpn_run vpn-path "$CLIENT"
  [ -z "$BEFORE" ] || vpn_run vpn-path-before "$BEFORE/client/velmora_client"
  run_dnsperf loopback-proxy 127.0.0.1 "$PROXY_PORT" "$TARGET_NS" >> "$DIR/loopback-proxy.runs"
done
median_of() { mapfile -t runs < "$DIR/$1.runs"; median_result "${runs[@]}"; }
RESULTS=("$(median_of vpn-path)")
[ -z "$BEFORE" ] || RESULTS+=("$(median_of vpn-path-before)")
RESULTS+=("$(median_of loopback-proxy)")
echo "medians of $ROUNDS runs:"
print_results "${RESULTS[@]}"
read -r _ V_QPS V_LAT _ <<< "${RESULTS[0]}"
read -r _ L_QPS L_LAT _ <<< "${RESULTS[-1]}"
awk -v v="$V_QPS" -v l="$L_QPS" -v vl="$V_LAT" -v ll="$L_LAT" 'BEGIN {
  printf "VPN path / loopback proxy: %.2f x queries/s, %.2f x latency\n", v / l, vl / ll
}'

echo
echo "profile of the client under the VPN load (perf record -g):"
start_client "$CLIENT"
warm "$APP_NS" "$RESOLVER" 53
perf record -g -o "$DIR/perf.data" -p "$CLIENT_PID" -- sleep "$SECONDS_EACH" > "$DIR/perf-record.log" 2>&1 &
PERF_PID=$!
run_dnsperf vpn-path-profiled "$RESOLVER" 53 "$APP_NS" > /dev/null
wait "$PERF_PID" || true
stop_client
show_profile "$DIR/perf.data"

echo
if [ -n "$BEFORE" ]; then
  read -r _ B_QPS _ <<< "${RESULTS[1]}"
  awk -v v="$V_QPS" -v b="$B_QPS" 'BEGIN {printf "vpn_vs_before=%.2f\n", v / b}'
else
  echo "vpn_vs_before=n/a (no BEFORE_BUILD given)"
fi

echo quit >&9
exec 9>&-
