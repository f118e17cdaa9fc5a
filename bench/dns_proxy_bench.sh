#!/usr/bin/env bash
# DNS proxy benchmark (by hand, never in CI): dnsperf on loopback against
#   1. unbound answering from local data directly,
#   2. dnsdist forwarding to that unbound (no packet cache),
#   3. our proxy (velmora_dns_proxy_runner, response cache off) forwarding to that unbound,
# all in one run with the same query file, every process pinned with taskset. Prints queries
# per second and average latency with the ratios of ours to the two peers, then profiles our
# proxy under the same load with perf record -g and shows where the time goes.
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

# CPUs: unbound, the proxy under test, dnsperf (its two threads).
NCPU=$(nproc)
CPU_UNBOUND=$((NCPU > 3 ? 1 : 0))
CPU_PROXY=$((NCPU > 3 ? 2 : 0))
CPU_PERF=$((NCPU > 4 ? 3 : 0))-$((NCPU > 4 ? 4 : 0))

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

DNSDIST_PORT=$(free_port)
cat > "$DIR/dnsdist.conf" <<CONF
setSecurityPollSuffix("")
setLocal("127.0.0.1:$DNSDIST_PORT")
newServer({address="127.0.0.1:$UNBOUND_PORT", healthCheckMode="up"})
CONF
taskset -c "$CPU_PROXY" dnsdist --supervised --disable-syslog -C "$DIR/dnsdist.conf" > "$DIR/dnsdist.log" 2>&1 &
DNSDIST_PID=$!
PIDS+=($DNSDIST_PID)
wait_answers "$DNSDIST_PORT"

mkfifo "$DIR/runner.in"
taskset -c "$CPU_PROXY" "$RUNNER" --upstream "127.0.0.1:$UNBOUND_PORT" --listen udp:127.0.0.1:0 \
    --cache-size 0 --log-level error < "$DIR/runner.in" > "$DIR/runner.out" &
PROXY_PID=$!
PIDS+=($PROXY_PID)
exec 9> "$DIR/runner.in"
for _ in $(seq 1 100); do grep -q '^ready' "$DIR/runner.out" && break; sleep 0.1; done
PROXY_PORT=$(awk '$1 == "listener" && $2 == "udp" {print $4; exit}' "$DIR/runner.out")
[ -n "$PROXY_PORT" ] || { echo "the proxy did not start:" >&2; cat "$DIR/runner.out" >&2; exit 1; }
wait_answers "$PROXY_PORT"

# The peers share the proxy's CPU one at a time: dnsdist idles while ours is measured and
# the other way round.
run_dnsperf() { # name port
  taskset -c "$CPU_PERF" dnsperf -s 127.0.0.1 -p "$2" -d "$DIR/queries.txt" -l "$SECONDS_EACH" \
      -c 4 -T 2 -q 200 > "$DIR/$1.perf" 2>&1
  local qps lat lost
  qps=$(awk '/Queries per second:/ {print $4}' "$DIR/$1.perf")
  lat=$(awk '/Average Latency \(s\):/ {print $4}' "$DIR/$1.perf")
  lost=$(awk '/Queries lost:/ {print $3}' "$DIR/$1.perf")
  echo "$1 $qps $lat $lost"
}

echo "dnsperf ${SECONDS_EACH}s each, $NAMES names, CPUs: unbound $CPU_UNBOUND, proxies $CPU_PROXY, dnsperf $CPU_PERF"
RESULTS=()
RESULTS+=("$(run_dnsperf unbound "$UNBOUND_PORT")")
RESULTS+=("$(run_dnsperf dnsdist "$DNSDIST_PORT")")
RESULTS+=("$(run_dnsperf velmora "$PROXY_PORT")")

printf '%-10s %12s %14s %8s\n' target "queries/s" "avg latency ms" lost
for r in "${RESULTS[@]}"; do
  read -r name qps lat lost <<< "$r"
  printf '%-10s %12s %14s %8s\n' "$name" "$qps" "$(awk -v l="$lat" 'BEGIN {printf "%.3f", l * 1000}')" "$lost"
done
read -r _ U_QPS U_LAT _ <<< "${RESULTS[0]}"
read -r _ D_QPS D_LAT _ <<< "${RESULTS[1]}"
read -r _ V_QPS V_LAT _ <<< "${RESULTS[2]}"
awk -v v="$V_QPS" -v d="$D_QPS" -v u="$U_QPS" -v vl="$V_LAT" -v dl="$D_LAT" -v ul="$U_LAT" 'BEGIN {
  printf "ours / dnsdist: %.2f x queries/s, %.2f x latency\n", v / d, vl / dl
  printf "ours / unbound: %.2f x queries/s, %.2f x latency\n", v / u, vl / ul
}'

echo
echo "profile of our proxy under the same load (perf record -g):"
perf record -g -o "$DIR/perf.data" -p "$PROXY_PID" -- sleep "$SECONDS_EACH" > "$DIR/perf-record.log" 2>&1 &
PERF_PID=$!
run_dnsperf velmora-profiled "$PROXY_PORT" > /dev/null
wait "$PERF_PID" || true
perf report -i "$DIR/perf.data" --stdio --no-children --sort dso,symbol --percent-limit 1.5 2>/dev/null \
    | grep -v '^$' | grep -v '^#' | grep '%' | head -40
echo
echo "by shared object:"
perf report -i "$DIR/perf.data" --stdio --no-children --sort dso 2>/dev/null | grep '%' | grep -v '^#' | head -12

echo quit >&9
exec 9>&-
wait "$PROXY_PID" 2>/dev/null || true
