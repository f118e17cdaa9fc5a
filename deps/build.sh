#!/usr/bin/env bash
# Compiles the source-only dependencies into CACHE/install-<hash>, where <hash> covers this
# folder (scripts, patches), so a change here rebuilds and an unchanged tree is reused.
# Prints the install prefix on its last line.
set -euo pipefail
cache=$1
here=$(cd "$(dirname "$0")" && pwd)
hash=$(cd "$here" && find . -type f ! -name '*~' | LC_ALL=C sort | xargs sha256sum | sha256sum | cut -c1-16)
prefix="$cache/install-$hash"
if [ -f "$prefix/.done" ]; then
  echo "$prefix"
  exit 0
fi
work="$cache/work-$hash"
rm -rf "$work" "$prefix"
mkdir -p "$work"
cp -a "$cache/android-platform-external-boringssl/src" "$work/boringssl"
for p in "$here"/patches/boringssl/*.patch; do
  [ -f "$p" ] || continue
  patch -d "$work/boringssl" -p1 --forward --batch < "$p" >&2
done
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Line tables only (-g1): enough for perf and stack traces through the TLS library.
cmake -S "$here" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_ASM_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DBORINGSSL_SRC="$work/boringssl" -DNGTCP2_SRC="$cache/ngtcp2/src" \
  -DCMAKE_INSTALL_PREFIX="$prefix" "${launcher[@]}" >&2
cmake --build "$work/build" -j "$(nproc)" >&2
cmake --install "$work/build" >&2
rm -rf "$work"
touch "$prefix/.done"
echo "$prefix"
