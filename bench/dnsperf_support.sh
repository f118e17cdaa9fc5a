# For the DNS benchmark scripts (sourced): dnsperf runs and the perf report of a profile.
# Uses DIR (work directory), CPU_PERF (dnsperf's CPUs) and SECONDS_EACH of the sourcing script.

# Prints "NAME QPS LATENCY_S LOST"; with NETNS, dnsperf runs inside that network namespace;
# MODE is dnsperf's transport (udp by default; tcp keeps its four connections open).
run_dnsperf() { # name server port [netns] [mode]
  local prefix=()
  [ -z "${4:-}" ] || prefix=(ip netns exec "$4")
  "${prefix[@]}" taskset -c "$CPU_PERF" dnsperf -m "${5:-udp}" -s "$2" -p "$3" -d "$DIR/queries.txt" \
      -l "$SECONDS_EACH" -c 4 -T 2 -q 200 > "$DIR/$1.perf" 2>&1
  local qps lat lost
  # The first figures are the queries'; over TCP a connection section follows with its own.
  qps=$(awk '/Queries per second:/ {print $4; exit}' "$DIR/$1.perf")
  lat=$(awk '/Average Latency \(s\):/ {print $4; exit}' "$DIR/$1.perf")
  lost=$(awk '/Queries lost:/ {print $3; exit}' "$DIR/$1.perf")
  echo "$1 $qps $lat $lost"
}

# Of several run_dnsperf results of one target, the one with the median queries per second.
median_result() { # result...
  printf '%s\n' "$@" | sort -g -k2,2 | awk '{ r[NR] = $0 } END { print r[int((NR + 1) / 2)] }'
}

# The table of run_dnsperf results, latency in milliseconds.
print_results() { # result...
  printf '%-15s %12s %14s %8s\n' target "queries/s" "avg latency ms" lost
  local r name qps lat lost
  for r in "$@"; do
    read -r name qps lat lost <<< "$r"
    printf '%-15s %12s %14s %8s\n' "$name" "$qps" "$(awk -v l="$lat" 'BEGIN {printf "%.3f", l * 1000}')" "$lost"
  done
}

# The top of a perf record -g profile: by symbol, by shared object and by thread (tid:name).
show_profile() { # perf.data
  local report=(perf report -i "$1" --stdio --no-children -g none)
  "${report[@]}" --sort dso,symbol --percent-limit 1.5 2>/dev/null | grep '%' | grep -v '^#' | sed -E 's/ +/ /g' | head -30 || true
  echo
  echo "by shared object:"
  "${report[@]}" --sort dso 2>/dev/null | grep '%' | grep -v '^#' | sed -E 's/ +/ /g' | head -10 || true
  echo
  echo "by thread:"
  "${report[@]}" --sort pid 2>/dev/null | grep '%' | grep -v '^#' | sed -E 's/ +/ /g' | head -8 || true
}
