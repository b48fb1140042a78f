#!/usr/bin/env bash
# Plug-in speed under Wine: bench/lua/loop.lua run as a Kovelon plug-in (Initial.LUA, with the
# stop check and the script's private heap) against the same file run by the stand-alone Lua 5.1
# interpreter built from the same sources with the same flags, on one client PC prefix. Runs
# alternate; each reports several timed rounds of each loop. Prints the detail and then a TABLE
# line per loop.
#
#   bench/lua/run.sh WIN64-BUILD-DIR
#
# BENCH_LUA_RUNS (3) runs of each; BENCH_PORT (24200) the first of ten ports.
set -eu
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BIN="$(cd "$1" && pwd)"
RUNS="${BENCH_LUA_RUNS:-3}"
export E2E_WORK="$BIN/bench-lua" E2E_PORT="${BENCH_PORT:-24200}" E2E_SOURCE="$ROOT"
export E2E_KOVEHUB="$BIN/server/Kovehub.dll" E2E_SIMHOST="$BIN/tools/simhost/simhost.exe"
export E2E_KOVELON="$BIN/client/app/Kovelon.exe" E2E_KVIPC="$BIN/tools/ipcclient/kvipc.exe"
export E2E_KOVESTOP="$BIN/closer/Kovestop.exe"
# shellcheck source=../../tests/e2e/lib.sh
. "$ROOT/tests/e2e/lib.sh"

setup
# No server: Initial.LUA runs at Kovelon's start whether or not it is connected.
client_pc LUABENCH TCP $((E2E_PORT + 5))
PC="$E2E_WORK/LUABENCH"
KOV="$(kov_dir LUABENCH)"
cp "$BIN/bench/lua/lua5.1.exe" "$KOV/lua5.1.exe"
cp "$ROOT/bench/lua/loop.lua" "$KOV/loop.lua"
: >"$E2E_WORK/standalone.txt"
: >"$E2E_WORK/plugin.txt"

for run in $(seq 1 "$RUNS"); do
  log "run $run: stand-alone interpreter"
  (cd "$KOV" && on "$PC" "$WINEBIN/wine64" 'C:\Kovelon\lua5.1.exe' 'C:\Kovelon\loop.lua') | tr -d '\r' \
    | tee -a "$E2E_WORK/standalone.txt"
  log "run $run: Kovelon plug-in"
  rm -f "$KOV/Initial.log"
  cp "$KOV/loop.lua" "$KOV/Initial.LUA"
  start_kovelon LUABENCH
  for _ in $(seq 1 600); do
    grep -q LOOPDONE "$KOV/Initial.log" 2>/dev/null && break
    sleep 0.5
  done
  grep -q LOOPDONE "$KOV/Initial.log" 2>/dev/null || fail "the plug-in did not finish"
  tr -d '\r' <"$KOV/Initial.log" | grep -o '[A-Z]*TIME.*' | tee -a "$E2E_WORK/plugin.txt"
  WINEPREFIX="$PC" "$WINEBIN/wineserver" -k 2>/dev/null || true
  WINEPREFIX="$PC" "$WINEBIN/wineserver" -w 2>/dev/null || true
  start_wineserver "$PC"
done

# Medians of all rounds; the check values must agree (the same work was done).
table() {
  awk -v key="$1" -v what="$2" '
    FNR == 1 { file++ }
    $1 == key { t[file, ++n[file]] = $2; c[file] = $3 }
    function med(f,   k, i, j, a, x) {
      k = n[f]
      for (i = 1; i <= k; i++) a[i] = t[f, i]
      for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] < a[i]) { x = a[i]; a[i] = a[j]; a[j] = x }
      lo[f] = a[1]; hi[f] = a[k]
      return (k % 2) ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
    }
    END {
      if (n[1] == 0 || n[2] == 0 || c[1] != c[2]) { print key ": results missing or different" > "/dev/stderr"; exit 1 }
      p = med(1); s = med(2)
      printf "TABLE\t%s\t%.3f s [%.3f..%.3f]\tstand-alone lua5.1 %.3f s [%.3f..%.3f]\t%.2fx\t<= 1.5x\t%s\n",
        what, p, lo[1], hi[1], s, lo[2], hi[2], p / s, (p <= 1.5 * s) ? "met" : "missed"
    }' "$E2E_WORK/plugin.txt" "$E2E_WORK/standalone.txt"
}
table LOOPTIME "6 Lua plug-in: tight arithmetic loop"
table ALLOCTIME "7 Lua plug-in: tables and strings made and freed"
