#!/usr/bin/env bash
# The system measurements under Wine: a server PC (simulator host stand-in with Kovehub) and a
# client PC (Kovelon, the measuring application and the baseline window), each a prefix of its own,
# on loopback only. Prints each result's detail and then its TABLE line.
#
#   bench/system/run.sh WIN64-BUILD-DIR
#
# BENCH_FPS (30) is the simulator host's frame rate, BENCH_PORT (24100) the first of ten ports.
set -eu
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BIN="$(cd "$1" && pwd)"
FPS="${BENCH_FPS:-30}"
FRAME_MS=$((1000 / FPS))  # the host's own whole-millisecond frame interval
AUTO_UPDATE=13            # Kovehub's AutoUpdateTime default
STAMP=7000                # where the host writes its time for the propagation measurement

export E2E_WORK="$BIN/bench-system" E2E_PORT="${BENCH_PORT:-24100}" E2E_SOURCE="$ROOT"
export E2E_KOVEHUB="$BIN/server/Kovehub.dll" E2E_SIMHOST="$BIN/tools/simhost/simhost.exe"
export E2E_KOVELON="$BIN/client/app/Kovelon.exe" E2E_KVIPC="$BIN/tools/ipcclient/kvipc.exe"
export E2E_KOVESTOP="$BIN/closer/Kovestop.exe" E2E_POSTMSG="$BIN/bench/system/kvbench.exe"
export SIM_FPS="$FPS"
# shellcheck source=../../tests/e2e/lib.sh
. "$ROOT/tests/e2e/lib.sh"
P_ECHO=$((E2E_PORT + 6))

setup
server_pc BENCHSRV
client_pc BENCHCL TCP $((E2E_PORT + 5))
cp "$BIN/bench/system/kvbench.exe" "$SIM/" && cp "$BIN/bench/system/kvbench.exe" "$(kov_dir BENCHCL)/"
bench() { local pc="$1"; shift; (cd "$(kov_dir BENCHCL)" && on "$E2E_WORK/$pc" "$WINEBIN/wine64" 'C:\Kovelon\kvbench.exe' "$@"); }

SAMPLES="${BENCH_SAMPLES:-60}"
# 16 bytes each from 0x6000, below the stamp at 0x7000.
[ "$SAMPLES" -ge 1 ] && [ "$SAMPLES" -le 250 ] || { echo "BENCH_SAMPLES must be 1 to 250" >&2; exit 1; }
# The first-read offsets hold values the client can tell from its own empty store.
for i in $(seq 0 $((SAMPLES - 1))); do sim "$(printf 'set %X A5 5A %02X 01' $((0x6000 + 16 * i)) $((i & 255)))"; done
log "server PC: simulator host at $FPS frames a second with Kovehub, and a TCP echo on 127.0.0.1:$P_ECHO"
start_simhost writes.log --stamp "$STAMP:200"
(cd "$SIM" && on "$SERVER" "$WINEBIN/wine64" 'C:\Sim\kvbench.exe' echo-server "$P_ECHO" --seconds 900 \
  >>"$E2E_WORK/echo.out" 2>&1) &
PIDS+=("$!")
log "client PC: Kovelon (Kovehub starts serving about 15 s after it loads)"
start_kovelon BENCHCL
wait_for 90 "Kovelon connected with the base data" ready BENCHCL
(cd "$(kov_dir BENCHCL)" && on "$E2E_WORK/BENCHCL" "$WINEBIN/wine64" 'C:\Kovelon\kvbench.exe' window --seconds 900 \
  >>"$E2E_WORK/window.out" 2>&1) &
PIDS+=("$!")
sleep 2

log "1: locally met requests, Kovelon against the baseline window (runs interleaved)"
bench BENCHCL rate --runs "${BENCH_RUNS:-7}" --ms 1000 | tr -d '\r' | tee "$E2E_WORK/rate.txt"
log "2: first reads of unseen offsets, beside loopback echo round trips"
bench BENCHCL firstread --echo-port "$P_ECHO" --auto-update "$AUTO_UPDATE" --count "$SAMPLES" \
  | tr -d '\r' | tee "$E2E_WORK/firstread.txt"
log "3: change propagation from the simulator host to Kovelon's store"
bench BENCHCL propagate --echo-port "$P_ECHO" --frame-ms "$FRAME_MS" --offset "$STAMP" --count "$SAMPLES" \
  | tr -d '\r' | tee "$E2E_WORK/propagate.txt"

# The server's work per frame is measured in a process of its own, with nothing else running.
sim quit
for pc in "${PCS[@]}"; do WINEPREFIX="$pc" "$WINEBIN/wineserver" -k 2>/dev/null || true; done
sleep 1
log "4 and 5: server load per frame and bytes on the wire, beside memcmp and the changed bytes"
cp "$BIN/bench/server/bench_serverload.exe" "$(kov_dir BENCHCL)/"
(cd "$(kov_dir BENCHCL)" && on "$E2E_WORK/BENCHCL" "$WINEBIN/wine64" 'C:\Kovelon\bench_serverload.exe' \
  --fps "$FPS" ${BENCH_SERVERLOAD_ARGS:-}) | tr -d '\r' | tee "$E2E_WORK/serverload.txt"
