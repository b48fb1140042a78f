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
# The live server load: 1% of the bytes from 0x8000 change every frame; client c reads 200 ranges of
# 16 bytes at 0x8000 + 150 r + c, all inside that area and none shared with another client.
CHURN_BASE=8000 CHURN_SIZE=30000 LOAD_RANGES=200 LOAD_STRIDE=150

export E2E_WORK="$BIN/bench-system" E2E_PORT="${BENCH_PORT:-24100}" E2E_SOURCE="$ROOT"
export E2E_KOVEHUB="$BIN/server/Kovehub.dll" E2E_SIMHOST="$BIN/tools/simhost/simhost.exe"
export E2E_KOVELON="$BIN/client/app/Kovelon.exe" E2E_KVIPC="$BIN/tools/ipcclient/kvipc.exe"
export E2E_KOVESTOP="$BIN/closer/Kovestop.exe"
export SIM_FPS="$FPS"
# shellcheck source=../../tests/e2e/lib.sh
. "$ROOT/tests/e2e/lib.sh"
P_ECHO=$((E2E_PORT + 6))

setup
server_pc BENCHSRV
# The client PC logs as a new user's does (request logging writes every record to the file).
CLIENT_LOG="" client_pc BENCHCL TCP $((E2E_PORT + 5))
cp "$BIN/bench/system/kvbench.exe" "$SIM/" && cp "$BIN/bench/system/kvbench.exe" "$(kov_dir BENCHCL)/"
bench() { local pc="$1"; shift; (cd "$(kov_dir BENCHCL)" && on "$E2E_WORK/$pc" "$WINEBIN/wine64" 'C:\Kovelon\kvbench.exe' "$@"); }

SAMPLES="${BENCH_SAMPLES:-60}"
# 16 bytes each from 0x6000, below the stamp at 0x7000.
[ "$SAMPLES" -ge 1 ] && [ "$SAMPLES" -le 250 ] || { echo "BENCH_SAMPLES must be 1 to 250" >&2; exit 1; }
# The first-read offsets hold values the client can tell from its own empty store.
for i in $(seq 0 $((SAMPLES - 1))); do sim "$(printf 'set %X A5 5A %02X 01' $((0x6000 + 16 * i)) $((i & 255)))"; done
log "server PC: simulator host at $FPS frames a second with Kovehub, and a TCP echo on 127.0.0.1:$P_ECHO"
start_simhost writes.log --stamp "$STAMP:200" --churn "$CHURN_BASE:$CHURN_SIZE:1"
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
bench BENCHCL rate --runs "${BENCH_RUNS:-10}" --ms 1000 | tr -d '\r' | tee "$E2E_WORK/rate.txt"
# BENCH_ONLY=1 stops here: scenario 1 alone, for working on the local request path.
[ "${BENCH_ONLY:-}" != 1 ] || { sleep 3; exit 0; }
log "2: first reads of unseen offsets, beside loopback echo round trips"
bench BENCHCL firstread --echo-port "$P_ECHO" --auto-update "$AUTO_UPDATE" --count "$SAMPLES" \
  | tr -d '\r' | tee "$E2E_WORK/firstread.txt"
log "3: change propagation from the simulator host to Kovelon's store"
bench BENCHCL propagate --echo-port "$P_ECHO" --frame-ms "$FRAME_MS" --offset "$STAMP" --count "$SAMPLES" \
  | tr -d '\r' | tee "$E2E_WORK/propagate.txt"

# ---- 4, live: the server PC's CPU (every process of its prefix: the host with Kovehub, the
# wineserver, Wine's services), from the kernel's per-thread run times, per simulator frame.
server_cpu_ns() {
  local p t ns rest total=0
  for p in /proc/[0-9]*; do
    grep -qxz "WINEPREFIX=$SERVER" "$p/environ" 2>/dev/null || continue
    for t in "$p"/task/*/schedstat; do
      read -r ns rest <"$t" 2>/dev/null && total=$((total + ns))
    done
  done
  echo "$total"
}
WINDOW=2 WINDOWS=5
# The client PC's programs stop first: only the load clients talk to the server now.
WINEPREFIX="$E2E_WORK/BENCHCL" "$WINEBIN/wineserver" -k 2>/dev/null || true
sleep 3
log "4 live: the server PC's CPU per frame with 0, 1, 16 and 64 clients ($WINDOWS windows of $WINDOW s each)"
: >"$E2E_WORK/live.txt"
: >"$E2E_WORK/clients.txt"
for n in 0 1 16 64; do
  cpid=""
  if [ "$n" -gt 0 ]; then
    (cd "$(kov_dir BENCHCL)" && on "$E2E_WORK/BENCHCL" "$WINEBIN/wine64" 'C:\Kovelon\kvbench.exe' clients \
      --port "$P_DATA" --count "$n" --ranges "$LOAD_RANGES" --base "$CHURN_BASE" --stride "$LOAD_STRIDE" \
      --seconds $((4 + WINDOWS * WINDOW + 2)) | tr -d '\r' >>"$E2E_WORK/clients.txt" 2>&1) &
    cpid=$!
    PIDS+=("$cpid")
  fi
  sleep 4  # connected, reads registered, first full blocks sent
  for _ in $(seq 1 "$WINDOWS"); do
    a=$(server_cpu_ns); sleep "$WINDOW"; b=$(server_cpu_ns)
    # microseconds of CPU per frame at the host's whole-millisecond frame interval
    echo "$n $(( (b - a) * FRAME_MS / (WINDOW * 1000000) ))" >>"$E2E_WORK/live.txt"
  done
  [ -z "$cpid" ] || wait "$cpid" || true
  sleep 2  # the server lets the closed connections go
done
awk -v frame="$FRAME_MS" '
  { v[$1] = v[$1] " " $2 }
  function stats(list, out,   a, k, i, j, t) {
    k = split(list, a, " ")
    for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    out["med"] = (k % 2) ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
    out["min"] = a[1]; out["max"] = a[k]
  }
  END {
    stats(v[0], idle)
    split("1 16 64", ns, " ")
    for (i = 1; i <= 3; i++) {
      n = ns[i]; stats(v[n], s)
      per = (s["med"] - idle["med"]) / n
      if (n == 16) per16 = per
      # One client adds less than the idle frame varies by, so the growth is judged from 16 to 64.
      verdict = (n == 64) ? (per <= 1.25 * per16 ? "met" : "missed") : "n/a"
      printf "TABLE\t4 live: server PC CPU per %d ms frame, %d client%s\t%d us [%d..%d]\tno clients %d us [%d..%d]\t+%.1f us per client\tgrows linearly\t%s\n",
        frame, n, (n > 1 ? "s" : ""), s["med"], s["min"], s["max"], idle["med"], idle["min"], idle["max"], per, verdict
    }
  }' "$E2E_WORK/live.txt" | tee "$E2E_WORK/live-table.txt"
grep -a "received" "$E2E_WORK/clients.txt" 2>/dev/null || true

# The server's work per frame is measured in a process of its own, with nothing else running.
sim quit
for pc in "${PCS[@]}"; do WINEPREFIX="$pc" "$WINEBIN/wineserver" -k 2>/dev/null || true; done
sleep 1
log "4 and 5: server load per frame and bytes on the wire, beside memcmp and the changed bytes"
cp "$BIN/bench/server/bench_serverload.exe" "$(kov_dir BENCHCL)/"
(cd "$(kov_dir BENCHCL)" && on "$E2E_WORK/BENCHCL" "$WINEBIN/wine64" 'C:\Kovelon\bench_serverload.exe' \
  --fps "$FPS" ${BENCH_SERVERLOAD_ARGS:-}) | tr -d '\r' | tee "$E2E_WORK/serverload.txt"
