#!/usr/bin/env bash
# CPU share of the idle desktop app on its Connect tab: utime + stime over 10 s, under an X
# server (DISPLAY, e.g. Xvfb), with a fresh HOME and no network (unshare -n, as root).
#   bench/app_idle_cpu.sh [BUILD_DIR]
set -euo pipefail
bin="${1:-build}/app/plivane_mobile"
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
mkdir -p "$d/home" "$d/config" "$d/runtime"
chmod 700 "$d/runtime"
HOME="$d/home" XDG_CONFIG_HOME="$d/config" XDG_RUNTIME_DIR="$d/runtime" QT_QPA_PLATFORM=xcb \
  unshare -n "$bin" >/dev/null 2>&1 &
pid=$!
sleep 6
t0=$(awk '{print $14 + $15}' "/proc/$pid/stat")
sleep 10
t1=$(awk '{print $14 + $15}' "/proc/$pid/stat")
kill "$pid"
wait "$pid" 2>/dev/null || true
awk -v t="$((t1 - t0))" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "idle_cpu_percent=%.1f\n", 100 * t / (hz * 10) }'
