#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each a fixed number of times from its seeds.
#   run.sh [--build-dir DIR] [--deps-prefix DIR] [--runs N] [build | TARGET ...]
# "build" only compiles; named targets are only run (built first if missing); without
# arguments every target is built and run.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build_dir="$root/build/fuzz"
deps_prefix=""
runs=2000
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir="$2"; shift 2 ;;
    --deps-prefix) deps_prefix="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if [ -z "$deps_prefix" ]; then
  deps_prefix="$(ls -dt /var/cache/velmora-deps/install-* 2>/dev/null | head -1)"
fi
[ -f "$deps_prefix/lib/libcrypto.a" ] || { echo "no BoringSSL under '$deps_prefix'" >&2; exit 1; }

all_targets=(tls_reader quic_initial socket_address cidr_range socks5)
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
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -I"$root/common/include" -I"$root/net/include" -I"$root/net/src"
  -I"$deps_prefix/include/boringssl")
# The library sources the targets need, instrumented for coverage.
sources=(common/src/socket_address common/src/net_utils common/src/cidr_range common/src/tls_reader
  common/src/quic_initial common/src/error common/src/logger common/src/text_utils common/src/utils
  net/src/socks5_protocol)
mkdir -p "$build_dir/obj"

compile() { # source object extra-flags...
  local src=$1 obj=$2; shift 2
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find "$root/common/include" "$root/net/include" -newer "$obj" -name '*.h' -print -quit)" ]; then
    "$cxx" "${flags[@]}" "$@" -c "$src" -o "$obj"
  fi
}

build_all() {
  local pids=() objs=()
  for s in "${sources[@]}"; do
    compile "$root/$s.cpp" "$build_dir/obj/$(basename "$s").o" -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined & pids+=($!)
    objs+=("$build_dir/obj/$(basename "$s").o")
  done
  for t in "${all_targets[@]}"; do
    compile "$here/${t}_fuzz.cpp" "$build_dir/obj/${t}_fuzz.o" -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined & pids+=($!)
  done
  local failed=0
  for p in "${pids[@]}"; do wait "$p" || failed=1; done
  [ $failed -eq 0 ] || exit 1
  for t in "${all_targets[@]}"; do
    # Keep the static TLS library's symbols out of the dynamic table, as in the main build.
    "$cxx" -fsanitize=fuzzer,address,undefined -Wl,--exclude-libs,libcrypto.a -o "$build_dir/${t}_fuzz" "$build_dir/obj/${t}_fuzz.o" \
      "${objs[@]}" "$deps_prefix/lib/libcrypto.a" -lfmt -lpthread
  done
}

seeds_of() {
  case "$1" in
    tls_reader) echo "$root/common/test/data/tls" ;;
    quic_initial) echo "$root/common/test/data/quic" ;;
    *) echo "$here/seeds/$1" ;;
  esac
}

if [ $mode != run ]; then
  build_all
else
  for t in "${targets[@]}"; do
    [ -x "$build_dir/${t}_fuzz" ] || { build_all; break; }
  done
fi
[ $mode = build ] && exit 0

for t in "${targets[@]}"; do
  [ -x "$build_dir/${t}_fuzz" ] || { echo "unknown target $t" >&2; exit 1; }
  # New inputs go to a scratch directory, so every run starts from the seeds alone.
  scratch="$build_dir/corpus-$t"
  rm -rf "$scratch" && mkdir -p "$scratch"
  echo "== $t: $runs runs"
  ASAN_OPTIONS=detect_leaks=1 "$build_dir/${t}_fuzz" -runs="$runs" -seed=1 -max_len=2048 -timeout=10 \
    -artifact_prefix="$build_dir/crash-$t-" "$scratch" "$(seeds_of "$t")"
done
