#!/usr/bin/env bash
# Scenario 10: a plug-in echoes a serial device's lines back through a real COM port. The device
# is the far end of a pseudo-terminal pair, driven from here at the pace of 115200 baud (8N1, so
# 11520 bytes a second); Kovelon opens the near end as COM43 in a client PC's prefix. Every byte
# sent must come back, in order. No server is needed: Kovelon keeps trying to connect meanwhile.
# Prints the detail and a TABLE line. About 100 seconds for the default megabyte.
#
#   bench/lua/com_echo.sh WIN64-BUILD-DIR
#
# BENCH_COM_BYTES (1048576) how much to send; BENCH_COM_BAUD (115200); BENCH_PORT (24400).
set -eu
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BIN="$(cd "$1" && pwd)"
command -v socat >/dev/null || { echo "socat is not installed (scripts/setup installs it)" >&2; exit 1; }
export E2E_WORK="$BIN/bench-lua-com" E2E_PORT="${BENCH_PORT:-24400}" E2E_SOURCE="$ROOT"
export E2E_KOVEHUB="$BIN/server/Kovehub.dll" E2E_SIMHOST="$BIN/tools/simhost/simhost.exe"
export E2E_KOVELON="$BIN/client/app/Kovelon.exe" E2E_KVIPC="$BIN/tools/ipcclient/kvipc.exe"
export E2E_KOVESTOP="$BIN/closer/Kovestop.exe"
# shellcheck source=../../tests/e2e/lib.sh
. "$ROOT/tests/e2e/lib.sh"

BYTES="${BENCH_COM_BYTES:-1048576}"
BAUD="${BENCH_COM_BAUD:-115200}"

setup
client_pc COMECHO TCP $((E2E_PORT + 5))
PC="$E2E_WORK/COMECHO"
KOV="$(kov_dir COMECHO)"
PTYS="$E2E_WORK/ptys"
rm -rf "$PTYS" && mkdir -p "$PTYS"
socat pty,raw,echo=0,link="$PTYS/near" pty,raw,echo=0,link="$PTYS/far" &
PIDS+=("$!")
for _ in $(seq 1 100); do [ -e "$PTYS/near" ] && [ -e "$PTYS/far" ] && break; sleep 0.05; done
[ -e "$PTYS/near" ] || fail "socat made no pseudo-terminals"
ln -sfn "$(readlink -f "$PTYS/near")" "$PC/dosdevices/com43"

# Each line comes back whole as soon as its carriage return is in.
cat >"$KOV/Initial.LUA" <<LUA
local h = com.open('COM43', $BAUD, 0)
if h == 0 then ipc.log('COMECHO no port') ipc.exit() end
function line(hd, data, n) if n > 0 then com.write(hd, data) end end
event.com(h, 1000, -1, 13, 'line')
ipc.log('COMECHO ready')
LUA
start_kovelon COMECHO
wait_for 60 "the echo plug-in" grep -q 'COMECHO ready' "$KOV/Initial.log"

python3 - "$PTYS/far" "$BYTES" "$BAUD" <<'PY'
import os, select, sys, termios, time, tty
path, total, baud = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
tty.setraw(fd)
rate = baud / 10.0  # bytes a second, 8N1
# Lines of 20 to 120 bytes, numbered, each ending in a carriage return.
data = bytearray()
n = 0
while len(data) < total:
    body = b'%08d:' % n + bytes(48 + (n * 37) % 64 + i % 26 for i in range(11 + (n * 13) % 100))
    data += body[:119] + b'\r'
    n += 1
data = bytes(data[:total - 1]) + b'\r'
got = bytearray()
sent = 0
start = time.monotonic()
deadline = start + total / rate * 1.5 + 30
while len(got) < len(data) and time.monotonic() < deadline:
    due = min(len(data), int((time.monotonic() - start) * rate) + 1)
    if sent < due:
        try:
            sent += os.write(fd, data[sent:due])
        except BlockingIOError:
            pass
    r, _, _ = select.select([fd], [], [], 0.005)
    if r:
        try:
            got += os.read(fd, 65536)
        except BlockingIOError:
            pass
elapsed = time.monotonic() - start
lost = len(data) - len(got)
same = bytes(got) == data
first_bad = next((i for i in range(min(len(got), len(data))) if got[i] != data[i]), None)
print(f"10: {len(data)} bytes sent in {n} lines at {baud} baud, {len(got)} came back in {elapsed:.1f} s"
      f" ({len(got) / elapsed:.0f} bytes/s); lost {lost}; "
      + ("in order" if same else f"first difference at byte {first_bad}"))
print("TABLE\t10 Lua com: a plug-in echoes serial lines through a real COM port\t"
      f"{lost} of {len(data)} bytes lost, {elapsed:.1f} s\t{baud} baud\t-\tnone lost\t"
      + ("met" if same else "missed"))
sys.exit(0 if same else 1)
PY
