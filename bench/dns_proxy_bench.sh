#!/usr/bin/env bash
# DNS proxy benchmark (by hand, never in CI): dnsperf on loopback against
#   1. unbound answering from local data directly,
#   2. dnsdist forwarding to that unbound (no packet cache),
#   3. our proxy (velmora_dns_proxy_runner, response cache off) forwarding to that unbound,
#   4. dnsdist with its packet cache, filled beforehand,
#   5. our proxy answering from its response cache, filled beforehand,
# all in one run with the same query file, every process pinned with taskset. Prints queries
# per second and average latency with the ratios of ours to the peers, then profiles both of
# our proxies under the same load with perf record -g and shows where the time goes.
#
#   bash bench/dns_proxy_bench.sh [BUILD_DIR] [SECONDS]
#
# BUILD_DIR (default build) must hold tests/dns_proxy_runner/velmora_dns_proxy_runner
# (cmake --build BUILD_DIR --target velmora_dns_proxy_runner). Nothing leaves the machine:
# unbound refuses everything but its own zone, and dnsdist's security poll is off.
set -euo pipefail

BUILD=${1:-build}
SECONDS_EACH=${2:-10}
RUNNER="$BUILD/tests/dns_proxy_runner/velmora_dns_proxy_runner"
[ -x "$RUNNER" ] || { echo "no $RUNNER: build the velmora_dns_proxy_runner target first" >&2; exit 1; }
for tool in unbound dnsdist dnsperf taskset perf; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

# CPUs (taskset lists): unbound, the proxies under test, dnsperf (its two threads). Every
# other process of the run (dig, perf, the shell) stays on BENCH_CPUS. Override any of them
# through the environment, e.g. BENCH_CPU_PROXY=6 bash bench/dns_proxy_bench.sh.
BENCH_CPUS=${BENCH_CPUS:-2-7}
CPU_UNBOUND=${BENCH_CPU_UNBOUND:-2}
CPU_PROXY=${BENCH_CPU_PROXY:-3}
CPU_PERF=${BENCH_CPU_PERF:-4-5}
if [ -z "${VELMORA_BENCH_PINNED:-}" ]; then
  VELMORA_BENCH_PINNED=1 exec taskset -c "$BENCH_CPUS" bash "$0" "$@"
fi

DIR=$(mktemp -d /tmp/velmora-dnsbench-XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_answers() { # port
  for _ in $(seq 1 100); do
    if dig +short +time=1 +tries=1 -p "$1" @127.0.0.1 h1.bench.test A >/dev/null 2>&1 \
        && [ -n "$(dig +short +time=1 +tries=1 -p "$1" @127.0.0.1 h1.bench.test A)" ]; then
      return 0
    fi
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  return 1
}

# Local data and the query file: 1000 names, asked in turn.
NAMES=1000
{
  echo "server:"
  echo "  interface: 127.0.0.1"
  echo "  port: PORT"
  echo "  do-ip6: no"
  echo "  do-daemonize: no"
  echo "  use-syslog: no"
  echo "  logfile: \"\""
  echo "  verbosity: 0"
  echo "  chroot: \"\""
  echo "  username: \"\""
  echo "  pidfile: \"\""
  echo "  directory: \"$DIR\""
  echo "  access-control: 127.0.0.0/8 allow"
  echo "  num-threads: 1"
  echo "  module-config: \"iterator\""
  echo "  local-zone: \".\" refuse"
  echo "  local-zone: \"bench.test.\" static"
  for i in $(seq 1 $NAMES); do
    echo "  local-data: \"h$i.bench.test. A 10.0.$((i / 250)).$((i % 250 + 1))\""
  done
  echo "remote-control:"
  echo "  control-enable: no"
} > "$DIR/unbound.conf.in"
for i in $(seq 1 $NAMES); do echo "h$i.bench.test A"; done > "$DIR/queries.txt"

UNBOUND_PORT=$(free_port)
sed "s/PORT/$UNBOUND_PORT/" "$DIR/unbound.conf.in" > "$DIR/unbound.conf"
taskset -c "$CPU_UNBOUND" unbound -d -c "$DIR/unbound.conf" &
PIDS+=($!)
wait_answers "$UNBOUND_PORT"

# dnsdist forwarding to unbound: without a cache, and a second one with its packet cache.
start_dnsdist() { # name cache(0|1); sets PORT
  PORT=$(free_port)
  {
    echo 'setSecurityPollSuffix("")'
    echo "setLocal(\"127.0.0.1:$PORT\")"
    echo "newServer({address=\"127.0.0.1:$UNBOUND_PORT\", healthCheckMode=\"up\"})"
    if [ "$2" = 1 ]; then
      echo "pc = newPacketCache(100000)"
      echo 'getPool(""):setCache(pc)'
    fi
  } > "$DIR/$1.conf"
  taskset -c "$CPU_PROXY" dnsdist --supervised --disable-syslog -C "$DIR/$1.conf" > "$DIR/$1.log" 2>&1 &
  PIDS+=($!)
  wait_answers "$PORT"
}

# Our proxy (the runner) forwarding to unbound, with a response cache of the given size
# (0: off); sets PORT and PID. Its standard input stays open on descriptor FD until the end.
start_velmora() { # name cache_size fd
  mkfifo "$DIR/$1.in"
  taskset -c "$CPU_PROXY" "$RUNNER" --upstream "127.0.0.1:$UNBOUND_PORT" --listen udp:127.0.0.1:0 \
      --cache-size "$2" --log-level error < "$DIR/$1.in" > "$DIR/$1.out" &
  PID=$!
  PIDS+=($PID)
  eval "exec $3> \"$DIR/$1.in\""
  for _ in $(seq 1 100); do grep -q '^ready' "$DIR/$1.out" && break; sleep 0.1; done
  PORT=$(awk '$1 == "listener" && $2 == "udp" {print $4; exit}' "$DIR/$1.out")
  [ -n "$PORT" ] || { echo "the proxy did not start:" >&2; cat "$DIR/$1.out" >&2; exit 1; }
  wait_answers "$PORT"
}

start_dnsdist dnsdist 0
DNSDIST_PORT=$PORT
start_dnsdist dnsdist-cache 1
DNSDIST_CACHE_PORT=$PORT
start_velmora velmora 0 8
PROXY_PORT=$PORT
PROXY_PID=$PID
start_velmora velmora-cache 100000 9
PROXY_CACHE_PORT=$PORT
PROXY_CACHE_PID=$PID

# The peers share the proxy's CPU one at a time: the others idle while one is measured.
. "$(dirname "$0")/dnsperf_support.sh"

# One pass over the query file fills both caches before anything is measured.
for port in "$DNSDIST_CACHE_PORT" "$PROXY_CACHE_PORT"; do
  taskset -c "$CPU_PERF" dnsperf -s 127.0.0.1 -p "$port" -d "$DIR/queries.txt" -n 1 > /dev/null 2>&1
done

echo "dnsperf ${SECONDS_EACH}s each, $NAMES names, CPUs: unbound $CPU_UNBOUND, proxies $CPU_PROXY, dnsperf $CPU_PERF"
RESULTS=()
RESULTS+=("$(run_dnsperf unbound 127.0.0.1 "$UNBOUND_PORT")")
RESULTS+=("$(run_dnsperf dnsdist 127.0.0.1 "$DNSDIST_PORT")")
RESULTS+=("$(run_dnsperf velmora 127.0.0.1 "$PROXY_PORT")")
RESULTS+=("$(run_dnsperf dnsdist-cache 127.0.0.1 "$DNSDIST_CACHE_PORT")")
RESULTS+=("$(run_dnsperf velmora-cache 127.0.0.1 "$PROXY_CACHE_PORT")")

print_results "${RESULTS[@]}"
read -r _ U_QPS U_LAT _ <<< "${RESULTS[0]}"
read -r _ D_QPS D_LAT _ <<< "${RESULTS[1]}"
read -r _ V_QPS V_LAT _ <<< "${RESULTS[2]}"
read -r _ DC_QPS DC_LAT _ <<< "${RESULTS[3]}"
read -r _ VC_QPS VC_LAT _ <<< "${RESULTS[4]}"
ratio() { # label ours_qps ours_lat peer_qps peer_lat
  awk -v l="$1" -v v="$2" -v vl="$3" -v p="$4" -v pl="$5" \
      'BEGIN {printf "%-40s %.2f x queries/s, %.2f x latency\n", l ":", v / p, vl / pl}'
}
echo "forwarding, no caches:"
ratio "  ours / dnsdist" "$V_QPS" "$V_LAT" "$D_QPS" "$D_LAT"
ratio "  ours / unbound" "$V_QPS" "$V_LAT" "$U_QPS" "$U_LAT"
echo "cached answers:"
ratio "  ours (cache) / dnsdist (packet cache)" "$VC_QPS" "$VC_LAT" "$DC_QPS" "$DC_LAT"
ratio "  ours (cache) / unbound (local data)" "$VC_QPS" "$VC_LAT" "$U_QPS" "$U_LAT"

# A profile of one of our proxies under the same load; BENCH_PERF_DATA=prefix keeps
# prefix.forward and prefix.cache for a closer look (perf report -i ...).
profile() { # name pid port
  echo
  echo "profile of our proxy, $1 (perf record -g):"
  perf record -g -o "$DIR/$1.data" -p "$2" -- sleep "$SECONDS_EACH" > "$DIR/$1-record.log" 2>&1 &
  local perf_pid=$!
  run_dnsperf "$1-profiled" 127.0.0.1 "$3" > /dev/null
  wait "$perf_pid" || true
  [ -n "${BENCH_PERF_DATA:-}" ] && cp "$DIR/$1.data" "$BENCH_PERF_DATA.$1"
  show_profile "$DIR/$1.data"
}
profile forward "$PROXY_PID" "$PROXY_PORT"
profile cache "$PROXY_CACHE_PID" "$PROXY_CACHE_PORT"

echo quit >&8
echo quit >&9
exec 8>&- 9>&-
wait "$PROXY_PID" "$PROXY_CACHE_PID" 2>/dev/null || true
