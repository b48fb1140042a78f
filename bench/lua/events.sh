#!/usr/bin/env bash
# Plug-in events under Wine, with Kovehub in the simulator host stand-in on a server PC and Kovelon
# on a client PC (two prefixes, loopback only):
#   8: how soon an offset trap is called after the simulator changes the offset, against one
#      server frame plus 10 ms;
#   9: what an idle plug-in with ten offset traps costs: the client PC's CPU (every process of its
#      prefix) with that plug-in against the same without any plug-in, both connected the same way.
# Prints the detail and then a TABLE line per scenario. About 45 seconds.
#
#   bench/lua/events.sh WIN64-BUILD-DIR
#
# BENCH_FPS (30) the host's frame rate; BENCH_IDLE_SECONDS (8) each CPU window; BENCH_PORT (24300)
# the first of ten ports.
set -eu
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BIN="$(cd "$1" && pwd)"
export E2E_WORK="$BIN/bench-lua-events" E2E_PORT="${BENCH_PORT:-24300}" E2E_SOURCE="$ROOT"
export E2E_KOVEHUB="$BIN/server/Kovehub.dll" E2E_SIMHOST="$BIN/tools/simhost/simhost.exe"
export E2E_KOVELON="$BIN/client/app/Kovelon.exe" E2E_KVIPC="$BIN/tools/ipcclient/kvipc.exe"
export E2E_KOVESTOP="$BIN/closer/Kovestop.exe"
# shellcheck source=../../tests/e2e/lib.sh
. "$ROOT/tests/e2e/lib.sh"

FPS="${BENCH_FPS:-30}"
FRAME_MS=$(awk -v f="$FPS" 'BEGIN { printf "%.1f", 1000 / f }')
IDLE_SECONDS="${BENCH_IDLE_SECONDS:-8}"
STAMP=7000

setup
server_pc LUAEVSRV
SIM_FPS="$FPS" start_simhost writes.log --stamp "$STAMP:200"
client_pc LUAEVCL TCP $((E2E_PORT + 5))
PC="$E2E_WORK/LUAEVCL"
KOV="$(kov_dir LUAEVCL)"

# Stops Kovelon on the client PC (its prefix's processes) and readies the prefix for the next start.
stop_client() {
  WINEPREFIX="$PC" "$WINEBIN/wineserver" -k 2>/dev/null || true
  WINEPREFIX="$PC" "$WINEBIN/wineserver" -w 2>/dev/null || true
  start_wineserver "$PC"
}

# Nanoseconds of CPU used so far by every thread of the client PC's processes (all of them, or
# only those whose command line holds $1).
client_cpu_ns() {
  local p t ns rest total=0
  for p in /proc/[0-9]*; do
    grep -qxz "WINEPREFIX=$PC" "$p/environ" 2>/dev/null || continue
    [ -z "${1:-}" ] || tr '\0' ' ' <"$p/cmdline" 2>/dev/null | grep -qF -- "$1" || continue
    for t in "$p"/task/*/schedstat; do
      read -r ns rest <"$t" 2>/dev/null && total=$((total + ns))
    done
  done
  echo "$total"
}

# ---- 8: offset trap latency
log "8: an offset trap after a change in the simulator host ($FPS frames a second)"
cp "$ROOT/bench/lua/trap_latency.lua" "$KOV/Initial.LUA"
start_kovelon_ready LUAEVCL
for _ in $(seq 1 120); do
  grep -q TRAPDONE "$KOV/Initial.log" 2>/dev/null && break
  sleep 0.5
done
grep -q TRAPDONE "$KOV/Initial.log" 2>/dev/null || fail "the trap plug-in did not finish"
tr -d '\r' <"$KOV/Initial.log" | grep -o 'TRAPLAT.*' | tee "$E2E_WORK/traplat.txt"
stop_client
awk -v frame="$FRAME_MS" '
  $1 == "TRAPLAT" { v[++n] = $2 }
  END {
    if (n == 0) { print "8: no samples" > "/dev/stderr"; exit 1 }
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { x = v[i]; v[i] = v[j]; v[j] = x }
    med = (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    goal = frame + 10
    within = 0
    for (i = 1; i <= n; i++) if (v[i] <= goal) within++
    printf "8: %d samples, %d within one frame + 10 ms, 95th percentile %.1f ms\n", n, within, v[int(n * 0.95 + 0.5)]
    printf "TABLE\t8 Lua plug-in: offset trap called after a simulator change\t%.1f ms [%.1f..%.1f]\tone frame %.1f ms + 10 ms = %.1f ms\t%.2fx\t<= frame + 10 ms\t%s\n",
      med, v[1], v[n], frame, goal, med / goal, (med <= goal) ? "met" : "missed"
  }' "$E2E_WORK/traplat.txt"

# ---- 9: an idle plug-in with ten traps
# One window of client PC CPU after Kovelon is connected (and the plug-in, if any, registered):
# prints the microseconds of the whole PC and of Kovelon's process.
idle_window() {
  start_kovelon_ready LUAEVCL >&2
  if [ -f "$KOV/Initial.LUA" ]; then
    wait_for 30 "the idle plug-in" grep -q IDLEREADY "$KOV/Initial.log" >&2
  fi
  sleep 2
  local before after kbefore kafter
  before=$(client_cpu_ns)
  kbefore=$(client_cpu_ns Kovelon.exe)
  sleep "$IDLE_SECONDS"
  after=$(client_cpu_ns)
  kafter=$(client_cpu_ns Kovelon.exe)
  stop_client
  echo "$(((after - before) / 1000)) $(((kafter - kbefore) / 1000))"
}
log "9: the client PC's CPU over $IDLE_SECONDS s without a plug-in, then with an idle plug-in of ten traps"
rm -f "$KOV/Initial.LUA" "$KOV/Initial.log"
read -r none_us none_kov_us < <(idle_window)
cp "$ROOT/bench/lua/idle_traps.lua" "$KOV/Initial.LUA"
read -r with_us with_kov_us < <(idle_window)
echo "9: CPU in $IDLE_SECONDS s: without a plug-in $none_us us (Kovelon's process $none_kov_us us)," \
  "with the idle plug-in $with_us us (Kovelon's process $with_kov_us us)"
awk -v none="$none_us" -v with="$with_us" -v nk="$none_kov_us" -v wk="$with_kov_us" -v s="$IDLE_SECONDS" 'BEGIN {
  pn = none / (s * 1e6) * 100; pw = with / (s * 1e6) * 100; d = pw - pn
  printf "9: Kovelon process alone: %.2f %% without, %.2f %% with, %+.2f %% of a core\n",
    nk / (s * 1e6) * 100, wk / (s * 1e6) * 100, (wk - nk) / (s * 1e6) * 100
  printf "TABLE\t9 Lua plug-in: idle, ten offset traps (client PC CPU, one core = 100 %%)\t%.2f %%\tno plug-in %.2f %%\t%+.2f %% of a core\t< 2 %% of a core\t%s\n",
    pw, pn, d, (d < 2) ? "met" : "missed"
}'
