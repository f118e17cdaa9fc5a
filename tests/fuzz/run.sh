#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each a fixed number of times from its seeds.
#   run.sh [--build-dir DIR] [--deps-prefix DIR] [--runs N | --max-time SECONDS --keep-corpus] [build | TARGET ...]
# "build" only compiles; named targets are only run (built first if missing); without
# arguments every target is built and run. The committed corpus (corpus/TARGET) is read
# with the seeds. --keep-corpus adds what a run finds to it and then shrinks it to the inputs
# that reach code the seeds do not; every target runs even after another one failed.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build_dir="$root/build/fuzz"
deps_prefix=""
runs=2000
max_time=""
keep_corpus=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir="$2"; shift 2 ;;
    --deps-prefix) deps_prefix="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --max-time) max_time="$2"; shift 2 ;;
    --keep-corpus) keep_corpus=1; shift ;;
    *) targets+=("$1"); shift ;;
  esac
done
if [ -z "$deps_prefix" ]; then
  deps_prefix="$(ls -dt /var/cache/velmora-deps/install-* 2>/dev/null | head -1)"
fi
[ -f "$deps_prefix/lib/libcrypto.a" ] || { echo "no BoringSSL under '$deps_prefix'" >&2; exit 1; }
mkdir -p "$build_dir/obj"
# Compiled from one directory whoever calls: the debug information names it, so ccache can
# only reuse what was compiled from the same one.
build_dir="$(cd "$build_dir" && pwd)"
deps_prefix="$(cd "$deps_prefix" && pwd)"
cd "$build_dir"

all_targets=(tls_reader quic_initial socket_address cidr_range socks5 http1_response dns_packet http1_client dns_stamp dns_upstream_reply traffic_sniffer exclusions dnscrypt_cert client_config rule_parse svcb_params deep_link)
mode=run
if [ ${#targets[@]} -eq 0 ]; then
  mode=all
  targets=("${all_targets[@]}")
elif [ "${targets[0]}" = build ]; then
  mode=build
  targets=()
fi

cxx="${CLANGXX:-clang++-14}"
command -v "$cxx" >/dev/null || cxx=clang++
# Compiles go through ccache when there is one; VELMORA_FUZZ_JOBS bounds the compiles and
# links running at once (default: one per core).
launcher=()
command -v ccache >/dev/null && launcher=(ccache)
jobs="${VELMORA_FUZZ_JOBS:-$(nproc)}"
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -I"$root/common/include" -I"$root/net/include" -I"$root/net/src" -I"$root/http/include"
  -I"$root/dns/net/include" -I"$root/dns/upstream/include" -I"$root/vpn/include" -I"$root/vpn/contract/include" -I"$root/client/include" -I"$root/dns/proxy/include" -I"$root/dns/proxy/src" -I"$deps_prefix/include/boringssl")
header_dirs=("$root/common/include" "$root/net/include" "$root/net/src" "$root/http/include" "$root/dns/net/include"
  "$root/dns/upstream/include" "$root/vpn/include" "$root/vpn/contract/include" "$root/client/include" "$root/dns/proxy/include" "$root/app")
# The library sources the targets need, instrumented for coverage.
sources=(common/src/socket_address common/src/net_utils common/src/cidr_range common/src/tls_reader
  common/src/quic_initial common/src/error common/src/logger common/src/text_utils common/src/utils common/src/dns_wire common/src/dns_wire_read
  net/src/socks/socks5_protocol net/src/http/http_session net/src/http/http1_session net/src/http/http2_session net/src/http/http_headers
  net/src/http/http_stream net/src/dns/dns_packet common/src/header_redaction http/src/headers http/src/http1
  common/src/dns_stamp dns/net/src/tcp_dns_buffer dns/net/src/ldns_pkt_ptr dns/upstream/src/stamp/server_stamp
  dns/upstream/src/stamp/dns_stamp_flat dns/upstream/src/url dns/upstream/src/upstream dns/upstream/src/dns_message
  dns/upstream/src/dnscrypt/dnscrypt_server_info dns/upstream/src/dnscrypt/dnscrypt_cipher common/src/time_utils
  vpn/src/tunnel/traffic_sniffer vpn/contract/src/domain_filter client/src/velmora_config net/src/tls/cert_verify common/src/regex dns/proxy/src/filter/rule_utils dns/proxy/src/filter/dnsrewrite dns/proxy/src/forwarder/svcb_https_helpers
  dns/proxy/src/ldns_status_name)
# The desktop app's sources (deep_link only) build against Qt, with a settings header of their own.
app_sources=(app/services/velmora_deep_link_decoder app/services/build_settings app/services/tunnel_config_text app/services/log_text)
qt_flags=($(pkg-config --cflags Qt6Core Qt6Network) -fPIC -I"$root/app" -I"$build_dir/app")
qt_libs=($(pkg-config --libs Qt6Core Qt6Network))
libs=(-lhttp_parser -lnghttp2 -lz -lbrotlidec -lldns -lcurl -levent_core -lfmt -lsodium -lpcre2-8 -lpthread)

pids=()
failed_jobs=0
# Starts "$@" in the background once fewer than $jobs are running. Each job is waited for by
# its pid: `wait -n` can miss a job that ended at once and then report no job at all.
spawn() {
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || failed_jobs=1
    pids=("${pids[@]:1}")
  fi
  "$@" &
  pids+=($!)
}
# Waits for every started job; fails when any of them failed.
wait_all() {
  local pid
  for pid in "${pids[@]}"; do
    wait "$pid" || failed_jobs=1
  done
  pids=()
  [ $failed_jobs -eq 0 ]
}

# True when `out` is missing or older than one of the other files.
outdated() { # out file...
  local out=$1 f; shift
  [ -f "$out" ] || return 0
  for f in "$@"; do
    [ "$f" -nt "$out" ] && return 0
  done
  return 1
}

compile() { # source object extra-flags...
  local src=$1 obj=$2; shift 2
  if outdated "$obj" "$src" || [ -n "$(find "${header_dirs[@]}" -newer "$obj" -name '*.h' -print -quit)" ]; then
    "${launcher[@]}" "$cxx" "${flags[@]}" "$@" -c "$src" -o "$obj"
  fi
}

link() { # target
  local t=$1
  if [ "$t" = deep_link ]; then
    if outdated "$build_dir/${t}_fuzz" "$build_dir/obj/${t}_fuzz.o" "${app_objs[@]}"; then
      "$cxx" -fsanitize=fuzzer,address,undefined -o "$build_dir/${t}_fuzz" "$build_dir/obj/${t}_fuzz.o" \
        "${app_objs[@]}" "${qt_libs[@]}"
    fi
    return
  fi
  if outdated "$build_dir/${t}_fuzz" "$build_dir/obj/${t}_fuzz.o" "$build_dir/libfuzzed.a" "$deps_prefix/lib/libcrypto.a"; then
    # Keep the static TLS library's symbols out of the dynamic table, as in the main build.
    "$cxx" -fsanitize=fuzzer,address,undefined -Wl,--exclude-libs,libcrypto.a -o "$build_dir/${t}_fuzz" "$build_dir/obj/${t}_fuzz.o" \
      "$build_dir/libfuzzed.a" "$deps_prefix/lib/libcrypto.a" "${libs[@]}"
  fi
}

app_objs=()
build_all() {
  local objs=()
  for s in "${sources[@]}"; do
    spawn compile "$root/$s.cpp" "$build_dir/obj/$(basename "$s").o" -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    objs+=("$build_dir/obj/$(basename "$s").o")
  done
  mkdir -p "$build_dir/app"
  sed -e 's/@PLIVANE_PUBLIC_DNS_ITEMS@/"192.0.2.53:53",/' -e 's/@[A-Z_]*@/fuzz/' "$root/app/build_config.h.in" \
    > "$build_dir/app/app_build_config.h.new"
  cmp -s "$build_dir/app/app_build_config.h.new" "$build_dir/app/app_build_config.h" \
    || mv "$build_dir/app/app_build_config.h.new" "$build_dir/app/app_build_config.h"
  for s in "${app_sources[@]}"; do
    spawn compile "$root/$s.cpp" "$build_dir/obj/app_$(basename "$s").o" "${qt_flags[@]}" -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    app_objs+=("$build_dir/obj/app_$(basename "$s").o")
  done
  for t in "${all_targets[@]}"; do
    extra=()
    # toml++ 3.3 marks a branch unreachable that an invalid key with a non-ASCII letter reaches
    # ("é = 1"); every build here still reports the parse error.
    [ "$t" = client_config ] && extra=(-fno-sanitize=unreachable)
    [ "$t" = deep_link ] && extra=(-fno-sanitize=unreachable "${qt_flags[@]}")
    spawn compile "$here/${t}_fuzz.cpp" "$build_dir/obj/${t}_fuzz.o" -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined "${extra[@]}"
  done
  wait_all || exit 1
  # An archive: each target links only the objects it uses.
  if outdated "$build_dir/libfuzzed.a" "${objs[@]}"; then
    rm -f "$build_dir/libfuzzed.a"
    ar rcs "$build_dir/libfuzzed.a" "${objs[@]}"
  fi
  for t in "${all_targets[@]}"; do
    spawn link "$t"
  done
  wait_all || exit 1
}

seeds_of() {
  case "$1" in
    tls_reader) echo "$root/common/test/data/tls" ;;
    quic_initial) echo "$root/common/test/data/quic" ;;
    *) echo "$here/seeds/$1" ;;
  esac
}

if [ $mode != run ] || [ $keep_corpus -eq 1 ]; then
  build_all
else
  for t in "${targets[@]}"; do
    [ -x "$build_dir/${t}_fuzz" ] || { build_all; break; }
  done
fi
[ $mode = build ] && exit 0

# Filter lists hold long lines: their parser is fed inputs past one DNS message (rewrite
# answers are bounded by it), at any length from the start.
max_len_of() { # target
  if [ "$1" = rule_parse ]; then echo 131072; else echo 2048; fi
}
len_flags_of() { # target
  if [ "$1" = rule_parse ]; then echo -len_control=0; fi
}

# The seeds' coverage is already committed; only inputs that add to it are kept.
shrink_corpus() { # target
  local t=$1 corpus="$here/corpus/$1" merged="$build_dir/merged-$1" seeds
  seeds="$(seeds_of "$t")"
  rm -rf "$merged" && mkdir -p "$merged"
  cp "$seeds"/* "$merged"/
  "$build_dir/${t}_fuzz" -merge=1 -max_len="$(max_len_of "$t")" -timeout=10 "$merged" "$corpus" >"$build_dir/merge-$t.log" 2>&1 || return 1
  for f in "$seeds"/*; do rm -f "$merged/$(basename "$f")"; done
  rm -rf "$corpus" && mkdir -p "$corpus" && cp "$merged"/* "$corpus"/ 2>/dev/null || true
  echo "== $t: corpus of $(ls "$corpus" | wc -l) inputs, $(du -sk "$corpus" | cut -f1) KiB"
}

failed=()
for t in "${targets[@]}"; do
  [ -x "$build_dir/${t}_fuzz" ] || { echo "unknown target $t" >&2; exit 1; }
  corpus="$here/corpus/$t"
  inputs=("$(seeds_of "$t")")
  [ -d "$corpus" ] && inputs+=("$corpus")
  if [ $keep_corpus -eq 1 ]; then
    mkdir -p "$corpus"
    echo "== $t: ${max_time:-unlimited} s"
    limit=(-runs="$runs")
    [ -n "$max_time" ] && limit=(-max_total_time="$max_time")
    if ! ASAN_OPTIONS=detect_leaks=1 "$build_dir/${t}_fuzz" "${limit[@]}" -max_len="$(max_len_of "$t")" $(len_flags_of "$t") -timeout=10 \
        -artifact_prefix="$build_dir/crash-$t-" "$corpus" "$(seeds_of "$t")"; then
      failed+=("$t")
      continue
    fi
    shrink_corpus "$t" || failed+=("$t (corpus merge)")
    continue
  fi
  # New inputs go to a scratch directory, so every run starts from the seeds and the corpus.
  scratch="$build_dir/corpus-$t"
  rm -rf "$scratch" && mkdir -p "$scratch"
  limit=(-runs="$runs")
  [ -n "$max_time" ] && limit=(-max_total_time="$max_time")
  echo "== $t: ${limit[*]}"
  ASAN_OPTIONS=detect_leaks=1 "$build_dir/${t}_fuzz" "${limit[@]}" -seed=1 -max_len="$(max_len_of "$t")" $(len_flags_of "$t") -timeout=10 \
    -artifact_prefix="$build_dir/crash-$t-" "$scratch" "${inputs[@]}"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]} (inputs under $build_dir/crash-*)" >&2
  exit 1
fi
