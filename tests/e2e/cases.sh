#!/usr/bin/env bash
# Two-PC system tests: bash cases.sh CASE (the environment comes from CMakeLists.txt).
# Offsets 0x4200-0x44FF are free space of the simulator stand-in that the cases set and write.
source "$(dirname "$0")/lib.sh"
: "${E2E_POSTMSG:?}"

WM_HOTKEY=0x312
RESTART_HOTKEY=0x5AF

# The client's first read of 4200 must go to the server and come back with the simulator's value.
first_read_gets_sim_value() {
  local name="$1" want="$2" got
  got="$(read_bytes "$name" 4200 4)"
  [ "$got" = "$want" ] || fail "first read of 4200 on $name gave '$got', the simulator has '$want'"
  kov_log "$name" | grep -q "ReadOk: Offset=4200, Size=0004" ||
    fail "the first read of 4200 on $name was not answered from the server (no ReadOk line)"
  log "first read on $name: $got"
}

# A value set in the simulator shows in the client's store within a bounded time (one kvipc
# process reading every 100 ms for up to 5 s).
change_reaches() {
  local name="$1" bytes="$2"
  sim "set 4200 $bytes"
  kvipc "$name" watch 4200 4 50 100 | tr -d '\r' | grep "^4200 (4 bytes): $bytes" >/dev/null ||
    fail "the simulator's new value $bytes at 4200 did not reach $name within 5 s"
  log "change reached $name: $bytes"
}

write_reaches() {  # write_reaches CLIENT OFFSET HEX "SPACED HEX" WRITES-LOG
  local name="$1" offset="$2" hex="$3" spaced="$4" writes="${5:-writes.log}"
  kvipc "$name" write "$offset" "$hex" >/dev/null || fail "kvipc write on $name failed"
  wait_for 15 "write $offset: $spaced at the simulator" grep -q "^WRITE 4 $offset: $spaced" "$SIM/$writes"
}

# One server PC and client PC CLA on PROTO, connected, with a first read and a change seen.
session_with_data() {
  local proto="$1"
  setup
  server_pc SRV "LogPerf=Yes"
  client_pc CLA "$proto" $((E2E_PORT + 4))
  sim "set 4200 11 22 33 44"
  start_simhost
  start_kovelon_ready CLA
  first_read_gets_sim_value CLA "11 22 33 44"
  change_reaches CLA "55 66 77 88"
}

read_change_write() {
  local proto="$1"
  session_with_data "$proto"
  change_reaches CLA "99 AA BB CC"
  write_reaches CLA 4300 A1B2C3D4 "A1 B2 C3 D4"
  # The protocol really was the one asked for, on both sides.
  if [ "$proto" = UDP ]; then
    kov_log CLA | grep -q "UDP connectionless mode set up okay!" || fail "Kovelon did not set up UDP"
  fi
  hub_log | grep -qE "Connected to computer \".*\" running Kovelon version .* $proto\$" ||
    fail "Kovehub's log shows no $proto client"
}

case_tcp_read_change_write() { read_change_write TCP; }
case_udp_read_change_write() { read_change_write UDP; }

# The offsets whose received data a client's Monitor dumped ("Monitored LAN data received:"
# followed by "Offset 04200:A1 A2 ...").
received_offsets() {
  kov_log "$1" | tr -d '\r' |
    awk '/Monitored LAN data received:|Expanded data:/ {want=1; next} want && /Offset [0-9A-F]+:/ {match($0, /Offset [0-9A-F]+/); print substr($0, RSTART+7, RLENGTH-7)} {want=0}' |
    sort -u
}

# With one simulator frame a second, an answer sent only with the frames would come after the
# client's 500 ms wait about half the time; each of five first reads must still get the
# simulator's value from the server.
case_first_reads_answered_between_frames() {
  setup
  SIM_FPS=1
  server_pc SRV
  CLIENT_WAIT_FOR_NEW_DATA=500 client_pc CLA TCP $((E2E_PORT + 4))
  local i
  for i in 0 1 2 3 4; do sim "set 44${i}0 5${i} 6${i} 7${i} 8${i}"; done
  start_simhost
  start_kovelon_ready CLA
  for i in 0 1 2 3 4; do
    local got
    got="$(read_bytes CLA 44${i}0 4)"
    [ "$got" = "5${i} 6${i} 7${i} 8${i}" ] || fail "first read of 44${i}0 gave '$got' between frames"
    kov_log CLA | grep -q "ReadOk: Offset=44${i}0, Size=0004" || fail "the first read of 44${i}0 was not answered"
  done
  log "five first reads answered between frames"
}

case_two_clients_each_get_their_own() {
  setup
  server_pc SRV
  # Both watch both ranges: what arrives from the server for either is dumped to their logs.
  client_pc CLA TCP $((E2E_PORT + 4)) "Monitor=NOREAD,4200,4,4210,4"
  client_pc CLB TCP $((E2E_PORT + 5)) "Monitor=NOREAD,4200,4,4210,4"
  sim "set 4200 A1 A2 A3 A4"
  sim "set 4210 B1 B2 B3 B4"
  start_simhost
  start_kovelon CLA
  start_kovelon CLB
  wait_for 60 "connection of CLA" ready CLA
  wait_for 60 "connection of CLB" ready CLB
  [ "$(read_bytes CLA 4200 4)" = "A1 A2 A3 A4" ] || fail "CLA did not read its value"
  [ "$(read_bytes CLB 4210 4)" = "B1 B2 B3 B4" ] || fail "CLB did not read its value"
  # Both values keep changing; each client must see its own changes and never the other's range.
  local i
  for i in 1 2 3; do
    sim "set 4200 A$i A$i A$i A$i"
    sim "set 4210 B$i B$i B$i B$i"
    sleep 1
  done
  wait_for 10 "CLA's last value" reads_as CLA 4200 4 "A3 A3 A3 A3"
  wait_for 10 "CLB's last value" reads_as CLB 4210 4 "B3 B3 B3 B3"
  kov_log CLA | tr -d '\r' | grep -q "Offset 04200:A3 A3 A3 A3" || fail "CLA's monitor shows no change of 4200"
  kov_log CLB | tr -d '\r' | grep -q "Offset 04210:B3 B3 B3 B3" || fail "CLB's monitor shows no change of 4210"
  [ "$(received_offsets CLA)" = "04200" ] || fail "CLA received data for: $(received_offsets CLA | xargs) (asked for 04200 only)"
  [ "$(received_offsets CLB)" = "04210" ] || fail "CLB received data for: $(received_offsets CLB | xargs) (asked for 04210 only)"
  # The server knew them as two clients.
  local names
  names="$(hub_log | grep -c 'Connected to computer ".*" running Kovelon version' || true)"
  [ "$names" -ge 2 ] || fail "Kovehub's log shows $names client connections, not 2"
  if [ -n "$NAMES_OK" ]; then
    hub_log | grep -q 'Connected to computer "CLA"' || fail "Kovehub did not log client CLA"
    hub_log | grep -q 'Connected to computer "CLB"' || fail "Kovehub did not log client CLB"
  fi
}

simhost_gone() { ! kill -0 "$SIMHOST_PID" 2>/dev/null; }

case_close_broadcast_then_reconnect() {
  setup
  server_pc SRV
  client_pc CLA TCP $((E2E_PORT + 4))
  sim "set 4200 11 22 33 44"
  start_simhost
  start_kovelon_ready CLA
  first_read_gets_sim_value CLA "11 22 33 44"

  log "closing the simulator"
  sim quit
  wait_for 30 "end of the simulator" simhost_gone
  wait_for 15 "'FS closing down' at CLA" has "FS closing down" kov_log CLA
  hub_log | grep -q "Close signalled to clients" || fail "Kovehub did not log the close broadcast"
  kill -0 "${KOVELON_PID[CLA]}" 2>/dev/null || fail "Kovelon ended on the close broadcast"
  # An application writes while the server is away.
  kvipc CLA write 4400 0A0B0C0D >/dev/null || fail "kvipc write on CLA failed while the server was away"
  kill -0 "${KOVELON_PID[CLA]}" 2>/dev/null || fail "Kovelon ended while the server was away"

  log "starting the simulator again"
  : >"$SIM/commands.txt"
  sim "set 4200 21 22 23 24"
  start_simhost writes2.log
  wait_for 60 "reconnection of CLA" reconnected CLA
  wait_for 30 "base data at CLA again" ready CLA
  wait_for 20 "the write made while away at the restarted simulator" \
    grep -q "^WRITE 4 4400: 0A 0B 0C 0D" "$SIM/writes2.log"
  change_reaches CLA "31 32 33 34"
}

case_hotkey_restart_survived() {
  setup
  server_pc SRV
  cp "$E2E_POSTMSG" "$SIM/postmsg.exe"
  client_pc CLA TCP $((E2E_PORT + 4))
  sim "set 4200 11 22 33 44"
  start_simhost
  start_kovelon_ready CLA
  first_read_gets_sim_value CLA "11 22 33 44"

  log "pressing the restart hot key"
  on "$SERVER" "$WINEBIN/wine64" 'C:\Sim\postmsg.exe' KVFS98mod $WM_HOTKEY $RESTART_HOTKEY 0 ||
    fail "could not post the hot key to Kovehub's window"
  wait_for 10 "'Restart requested by hotkey!'" has "Restart requested by hotkey!" hub_log
  # An application writes straight after the restart.
  kvipc CLA write 4400 0A0B0C0D >/dev/null || fail "kvipc write on CLA failed during the restart"
  wait_for 60 "reconnection of CLA" reconnected CLA
  wait_for 30 "base data at CLA again" ready CLA
  wait_for 20 "the write made during the restart at the simulator" \
    grep -q "^WRITE 4 4400: 0A 0B 0C 0D" "$SIM/writes.log"
  change_reaches CLA "31 32 33 34"
  write_reaches CLA 4300 A1B2C3D4 "A1 B2 C3 D4"
  kill -0 "$SIMHOST_PID" 2>/dev/null || fail "the simulator ended on the restart"
}

# The service restarts itself when nobody has used it for RestartTime seconds; a client that
# comes afterwards is served, and a write its application makes as soon as Kovelon's window is
# there (before Kovelon has identified itself to the server) arrives.
case_lack_of_use_restart_survived() {
  setup
  HUB_RESTART_TIME=3 server_pc SRV
  client_pc CLA TCP $((E2E_PORT + 4))
  sim "set 4200 11 22 33 44"
  start_simhost
  wait_for 60 "the restart for lack of use" has "Restarting service due to total lack of use" hub_log
  start_kovelon CLA
  wait_for 30 "Kovelon's window" kvipc CLA read 0238 3
  kvipc CLA write 4400 0A0B0C0D >/dev/null || fail "kvipc write on CLA failed at start-up"
  wait_for 60 "connection of CLA" ready CLA
  wait_for 20 "the write made at start-up at the simulator" \
    grep -q "^WRITE 4 4400: 0A 0B 0C 0D" "$SIM/writes.log"
  first_read_gets_sim_value CLA "11 22 33 44"
  change_reaches CLA "31 32 33 34"
}

kovelon_gone() { ! kill -0 "${KOVELON_PID[CLA]}" 2>/dev/null; }

case_kovestop_closes_kovelon() {
  setup
  server_pc SRV
  client_pc CLA TCP $((E2E_PORT + 4))
  start_simhost
  start_kovelon_ready CLA
  kvipc CLA read 0238 3 >/dev/null || fail "no application could talk to Kovelon"
  local out
  out="$(on "$E2E_WORK/CLA" "$WINEBIN/wine64" 'C:\Kovelon\Kovestop.exe' 2>&1)" || fail "Kovestop failed: $out"
  printf '%s\n' "$out" | grep -q "Close request sent 20 times" || fail "Kovestop did not send: $out"
  wait_for 30 "end of Kovelon" kovelon_gone
  local rc=0
  wait "${KOVELON_PID[CLA]}" || rc=$?
  [ "$rc" = 0 ] || fail "Kovelon ended with exit code $rc"
  kov_log CLA | grep -q "Close request received: closing" || fail "Kovelon's log shows no close request"
  kov_log CLA | tr -d '\r' | tail -1 | grep -q "Log file closed" || fail "Kovelon's log was not closed"
  # Its window is gone: an application finds no Kovelon any more.
  local code=0
  kvipc CLA read 0238 3 >/dev/null 2>&1 || code=$?
  [ "$code" = 2 ] || fail "after the close kvipc gave exit code $code (2: no window expected)"
  kill -0 "$SIMHOST_PID" 2>/dev/null || fail "the close request ended the simulator too"
}

case_server_log_tells_the_session() {
  session_with_data TCP
  local name version
  name="$(kov_log CLA | tr -d '\r' | sed -n 's/.*Client name is \(.*\)$/\1/p' | head -1)"
  version="$(kov_log CLA | tr -d '\r' | sed -n 's/.*Kovelon Log \[version \([0-9.]*\)\].*/\1/p' | head -1)"
  [ -n "$name" ] && [ -n "$version" ] || fail "Kovelon's log header gives no name or version"
  wait_for 15 "a statistics line" has "Fps" hub_log
  sim quit
  wait_for 30 "end of the simulator" simhost_gone
  local hub skt
  hub="$(hub_log | tr -d '\r')"
  skt="$(printf '%s\n' "$hub" | sed -n 's/.*Incoming connection Accepted ok (skt=\([0-9]*\)) TCP$/\1/p' | head -1)"
  [ -n "$skt" ] || fail "no accepted connection in Kovehub's log"
  printf '%s\n' "$hub" | grep -qF "Connected to computer \"$name\" running Kovelon version $version (skt=$skt) TCP" ||
    fail "no line naming client \"$name\" version $version on skt=$skt"
  printf '%s\n' "$hub" | grep -qE "^ *[0-9]+ SKT +$skt, Fps +[0-9]+, bps +[0-9]+" || fail "no statistics line for skt $skt"
  printf '%s\n' "$hub" | grep -q "^Write buffer usage: " || fail "no buffer usage line"
  printf '%s\n' "$hub" | grep -q "Close signalled to clients" || fail "no close broadcast line"
  printf '%s\n' "$hub" | grep -q "Closing down now ..." || fail "no closing line"
  printf '%s\n' "$hub" | grep -qE "^Throughput maximum achieved:  [0-9]+ frames/sec, [0-9]+ bytes/sec" ||
    fail "no throughput maximum"
  printf '%s\n' "$hub" | grep -qE "^Throughput average achieved for complete session:  [0-9]+ frames/sec" ||
    fail "no throughput average"
  printf '%s\n' "$hub" | grep -qF "Average receive rate from \"$name\":  " || fail "no receive rate from \"$name\""
  [ "$(printf '%s\n' "$hub" | tail -1)" = "********* Log file closed *********" ] || fail "the log does not end closed"
  # The client itself heard the close.
  wait_for 15 "'FS closing down' at CLA" has "FS closing down" kov_log CLA
}

[ $# = 1 ] || { echo "usage: cases.sh CASE" >&2; exit 2; }
declare -F "case_$1" >/dev/null || { echo "no case $1" >&2; exit 2; }
log "case $1 (ports $E2E_PORT-$((E2E_PORT + 9)))"
"case_$1"
log "PASS $1"
