#!/usr/bin/env bash
# DNS proxy benchmark (by hand, never in CI): dnsperf on loopback against
#   1. unbound answering from local data directly,
#   2. dnsdist forwarding to that unbound (no packet cache),
#   3. our proxy (velmora_dns_proxy_runner, response cache off) forwarding to that unbound,
#   4. the same proxy with a file-backed filter list of 100,000 rules (5 % of the queried
#      names blocked, the rest matching no rule),
#   5. dnsdist with its packet cache, filled beforehand, over UDP and over TCP,
#   6. our proxy answering from its response cache, filled beforehand, over UDP and over TCP
#      (persistent connections),
# all in one run with the same query file (10,000 names), every process pinned with taskset.
# Each case runs three times, the cases taking turns, and the median run counts. Prints
# queries per second and average latency with the ratios of ours to the peers, then profiles
# our proxies under the same load with perf record -g and shows where the time goes. The
# last lines are the ratios of queries per second:
#   cached_vs_dnsdist=      our cache / dnsdist's packet cache, UDP
#   forward_vs_dnsdist=     our forwarding / dnsdist's, no caches
#   rules_vs_plain=         our forwarding with the 100,000 rules / without them
#   tcp_cached_vs_dnsdist=  our cache / dnsdist's packet cache, TCP
#
#   bash bench/dns_proxy_bench.sh [BUILD_DIR] [SECONDS]
#
# BUILD_DIR (default build) must hold tests/dns_proxy_runner/velmora_dns_proxy_runner
# (cmake --build BUILD_DIR --target velmora_dns_proxy_runner). Nothing is sent off the
# machine: unbound refuses everything but its own zone, and dnsdist's security poll is off.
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
RUNNER_PIDS=()
cleanup() {
  for pid in "${PIDS[@]}" "${RUNNER_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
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

# Local data and the query file: 10,000 names, asked in turn.
NAMES=10000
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

# The filter list: every 20th queried name blocked (5 %), and 99,500 rules of names never asked,
# adblock-style, hosts and plain domain lines under the usual prefixes.
RULES=100000
awk -v names=$NAMES -v rules=$RULES 'BEGIN {
  print "! benchmark list"
  for (i = 20; i <= names; i += 20) { print "||h" i ".bench.test^"; n++ }
  split("ads track stats pixel metrics cdn-ads telemetry beacon", p, " ")
  i = 0
  while (n < rules) {
    i++
    n++
    k = i % 3
    if (k == 0) print "||" p[i % 8 + 1] "." i ".example^"
    else if (k == 1) print "0.0.0.0 " p[i % 8 + 1] "-" i ".example.org"
    else print p[i % 8 + 1] i ".example.net"
  }
}' > "$DIR/rules.txt"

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
# (0: off) and the runner's further options; sets PORT (UDP), TCP_PORT (when it listens on
# TCP) and PID. Its standard input stays open on descriptor FD until the end.
start_velmora() { # name cache_size fd [runner option...]
  local name=$1 cache=$2 fd=$3
  shift 3
  mkfifo "$DIR/$name.in"
  taskset -c "$CPU_PROXY" "$RUNNER" --upstream "127.0.0.1:$UNBOUND_PORT" --listen udp:127.0.0.1:0 \
      --cache-size "$cache" --log-level error "$@" < "$DIR/$name.in" > "$DIR/$name.out" &
  PID=$!
  RUNNER_PIDS+=($PID)
  eval "exec $fd> \"$DIR/$name.in\""
  for _ in $(seq 1 300); do grep -q '^ready' "$DIR/$name.out" && break; sleep 0.1; done
  PORT=$(awk '$1 == "listener" && $2 == "udp" {print $4; exit}' "$DIR/$name.out")
  TCP_PORT=$(awk '$1 == "listener" && $2 == "tcp" {print $4; exit}' "$DIR/$name.out")
  [ -n "$PORT" ] || { echo "the proxy did not start:" >&2; cat "$DIR/$name.out" >&2; exit 1; }
  wait_answers "$PORT"
}

start_dnsdist dnsdist 0
DNSDIST_PORT=$PORT
start_dnsdist dnsdist-cache 1
DNSDIST_CACHE_PORT=$PORT
start_velmora velmora 0 7
PROXY_PORT=$PORT
PROXY_PID=$PID
start_velmora velmora-rules 0 8 --rules-file "$DIR/rules.txt"
PROXY_RULES_PORT=$PORT
start_velmora velmora-cache 100000 9 --listen tcp:127.0.0.1:0 --persistent --idle-timeout 60000
PROXY_CACHE_PORT=$PORT
PROXY_CACHE_TCP_PORT=$TCP_PORT
PROXY_CACHE_PID=$PID

# The peers share the proxy's CPU one at a time: the others idle while one is measured.
. "$(dirname "$0")/dnsperf_support.sh"

# One pass over the query file fills both caches before anything is measured.
for port in "$DNSDIST_CACHE_PORT" "$PROXY_CACHE_PORT"; do
  taskset -c "$CPU_PERF" dnsperf -s 127.0.0.1 -p "$port" -d "$DIR/queries.txt" -n 1 > /dev/null 2>&1
done

# name port mode, in the order they take turns.
CASES=(
  "unbound $UNBOUND_PORT udp"
  "dnsdist $DNSDIST_PORT udp"
  "velmora $PROXY_PORT udp"
  "velmora-rules $PROXY_RULES_PORT udp"
  "dnsdist-cache $DNSDIST_CACHE_PORT udp"
  "velmora-cache $PROXY_CACHE_PORT udp"
  "dnsdist-tcp $DNSDIST_CACHE_PORT tcp"
  "velmora-tcp $PROXY_CACHE_TCP_PORT tcp"
)
ROUNDS=3
echo "dnsperf ${SECONDS_EACH}s each, $ROUNDS rounds, $NAMES names, $RULES rules;" \
  "CPUs: unbound $CPU_UNBOUND, proxies $CPU_PROXY, dnsperf $CPU_PERF"
declare -A RUNS
for round in $(seq 1 $ROUNDS); do
  for c in "${CASES[@]}"; do
    read -r name port mode <<< "$c"
    RUNS[$name]+="$(run_dnsperf "$name" 127.0.0.1 "$port" "" "$mode")"$'\n'
  done
done
declare -A MEDIAN
RESULTS=()
for c in "${CASES[@]}"; do
  read -r name _ <<< "$c"
  mapfile -t runs <<< "${RUNS[$name]%$'\n'}"
  MEDIAN[$name]=$(median_result "${runs[@]}")
  RESULTS+=("${MEDIAN[$name]}")
done

echo "medians of $ROUNDS runs:"
print_results "${RESULTS[@]}"
qps() { read -r _ q _ <<< "${MEDIAN[$1]}"; echo "$q"; }
lat() { read -r _ _ l _ <<< "${MEDIAN[$1]}"; echo "$l"; }
ratio() { # label ours peer
  awk -v l="$1" -v v="$(qps "$2")" -v vl="$(lat "$2")" -v p="$(qps "$3")" -v pl="$(lat "$3")" \
      'BEGIN {printf "%-40s %.2f x queries/s, %.2f x latency\n", l ":", v / p, vl / pl}'
}
echo "forwarding, no caches:"
ratio "  ours / dnsdist" velmora dnsdist
ratio "  ours / unbound" velmora unbound
ratio "  ours with $RULES rules / without" velmora-rules velmora
echo "cached answers:"
ratio "  ours (cache) / dnsdist (packet cache)" velmora-cache dnsdist-cache
ratio "  ours (cache) / unbound (local data)" velmora-cache unbound
ratio "  TCP: ours (cache) / dnsdist (cache)" velmora-tcp dnsdist-tcp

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

echo
key() { awk -v k="$1" -v v="$(qps "$2")" -v p="$(qps "$3")" 'BEGIN {printf "%s=%.2f\n", k, v / p}'; }
key cached_vs_dnsdist velmora-cache dnsdist-cache
key forward_vs_dnsdist velmora dnsdist
key rules_vs_plain velmora-rules velmora
key tcp_cached_vs_dnsdist velmora-tcp dnsdist-tcp

echo quit >&7
echo quit >&8
echo quit >&9
exec 7>&- 8>&- 9>&-
# The runners end on "quit"; unbound and dnsdist are stopped by pid, so the waits end.
wait "${RUNNER_PIDS[@]}" 2>/dev/null || true
for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
wait "${PIDS[@]}" 2>/dev/null || true
PIDS=()
RUNNER_PIDS=()
