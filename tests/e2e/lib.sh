# Shared set-up of the two-PC tests (sourced by cases.sh).
#
# A "PC" is a Wine prefix of its own under $E2E_WORK, copied from the prepared template, with a
# wineserver of its own and, where the host allows it, a computer name of its own (a UTS
# namespace whose host name is the PC's name; Wine takes the computer name from it).
# Everything goes to 127.0.0.1 only. Everything started is stopped on exit.
# No pipefail: a grep that stops reading early must not fail the pipeline it ends.
set -eu

: "${E2E_WORK:?}" "${E2E_PORT:?}" "${E2E_KOVEHUB:?}" "${E2E_SIMHOST:?}" "${E2E_KOVELON:?}"
: "${E2E_KVIPC:?}" "${E2E_KOVESTOP:?}" "${E2E_SOURCE:?}"

WINEBIN=/usr/lib/wine
CACHE="${KOVENET_CACHE:-$HOME/.cache/kovenet}"
export WINEDEBUG=-all WINEARCH=win64
export WINEDLLOVERRIDES="winemenubuilder.exe,mscoree,mshtml,winedbg.exe=d"
export KOVENET_LOOPBACK_ONLY=1 KOVELON_UNATTENDED=1 KOVENET_NO_BOXES=1
export KOVESTOP_UNATTENDED=1
# A shutdown request must never switch this machine off: it is only noted.
export KOVENET_SHUTDOWN_NOTE='C:\shutdown-note.txt'

# Ports of this case: Kovehub's data port, its file copy port, the advertisement port, the
# closer port, and one file copy port per client PC.
P_DATA=$E2E_PORT
P_HUBCOPY=$((E2E_PORT + 1))
P_ADVERT=$((E2E_PORT + 2))
P_CLOSER=$((E2E_PORT + 3))

PCS=()
PIDS=()
NAMES_OK=""

log() { printf '[%s] %s\n' "$(date +%T)" "$*"; }
fail() {
  printf 'FAIL: %s\n' "$*" >&2
  dump_logs >&2
  exit 1
}

# Runs a command on a PC: WINEPREFIX set, and its computer name when the host allows it.
on() {
  local pc="$1"; shift
  local name
  name="$(cat "$pc/.e2e-name")"
  if [ -n "$NAMES_OK" ]; then
    WINEPREFIX="$pc" unshare -u sh -c 'hostname "$0" && exec "$@"' "$name" "$@"
  else
    WINEPREFIX="$pc" "$@"
  fi
}

cleanup() {
  local rc=$?
  set +e
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pc in "${PCS[@]}"; do WINEPREFIX="$pc" "$WINEBIN/wineserver" -k 2>/dev/null; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  for pc in "${PCS[@]}"; do WINEPREFIX="$pc" "$WINEBIN/wineserver" -w 2>/dev/null; done
  # A prefix takes hundreds of MB: after a pass only the PCs' logs and settings are kept (in
  # logs/), after a failure the whole PCs stay for a look.
  if [ $rc = 0 ]; then
    for pc in "${PCS[@]}"; do
      local keep="$E2E_WORK/logs/$(basename "$pc")"
      rm -rf "$keep" && mkdir -p "$keep"
      find "$pc/drive_c" -type f \( -iname 'Kove*.log' -o -iname 'Kove*.ini' -o -iname 'writes*.log' \) \
        -exec cp {} "$keep/" \; 2>/dev/null
      rm -rf "$pc"
    done
  fi
  exit $rc
}
trap cleanup EXIT

# new_pc NAME: a fresh prefix $E2E_WORK/NAME with its own wineserver; prints its path.
new_pc() {
  local name="$1" pc="$E2E_WORK/$1"
  WINEPREFIX="$pc" "$WINEBIN/wineserver" -k 2>/dev/null || true
  rm -rf "$pc"
  "$E2E_SOURCE/scripts/wine-prefix" "$pc" "$CACHE/wine-template" >/dev/null
  echo "$name" >"$pc/.e2e-name"
  PCS+=("$pc")
}

start_wineserver() {
  on "$1" "$WINEBIN/wineserver" -p 60
}

setup() {
  mkdir -p "$E2E_WORK" "$CACHE"
  # The template every PC is copied from; made once (cases running side by side wait for it).
  flock "$CACHE/wine-template.lock" "$E2E_SOURCE/scripts/wine-prefix" "$CACHE/wine-template" >/dev/null
  if unshare -u sh -c 'hostname e2eprobe' 2>/dev/null; then NAMES_OK=yes; fi
}

# ---------------------------------------------------------------- the server PC
# server_pc NAME [extra [User] lines...]: prefix with C:\Sim\simhost.exe, Modules\Kovehub.dll and
# Kovehub.ini (ServerIPAddr of the clients is 127.0.0.1; no advertisement).
SERVER=""
SIM=""
server_pc() {
  local name="$1"; shift
  new_pc "$name"
  SERVER="$E2E_WORK/$name"
  SIM="$SERVER/drive_c/Sim"
  mkdir -p "$SIM/Modules"
  cp "$E2E_SIMHOST" "$SIM/simhost.exe"
  cp "$E2E_KOVEHUB" "$SIM/Modules/Kovehub.dll"
  {
    printf '[Config]\r\nPort=%s\r\nPort2=%s\r\nAdvertiseService=No\r\nAdvertiseAddress=127.0.0.1\r\n' \
      "$P_DATA" "$P_HUBCOPY"
    # Every client PC of these runs is this machine: one address for all of them.
    printf 'AdvertisePort=%s\r\nRestartTime=%s\r\nMaxClientsPerAddress=256\r\n[User]\r\n' "$P_ADVERT" "${HUB_RESTART_TIME:-0}"
    local line
    for line in "$@"; do printf '%s\r\n' "$line"; done
  } >"$SIM/Modules/Kovehub.ini"
  : >"$SIM/commands.txt"
  start_wineserver "$SERVER"
}

SIMHOST_PID=""
# start_simhost [WRITES-LOG-NAME [MORE SIMHOST ARGUMENTS...]]: the host stand-in at $SIM_FPS (20)
# frames a second, commands from C:\Sim\commands.txt.
start_simhost() {
  local writes="${1:-writes.log}"
  shift || true
  sim "set 3D00 E2 E2"
  (cd "$SIM" && on "$SERVER" "$WINEBIN/wine64" 'C:\Sim\simhost.exe' --fps "${SIM_FPS:-20}" \
    --commands 'C:\Sim\commands.txt' --writes "C:\\Sim\\$writes" "$@" >>"$E2E_WORK/simhost.out" 2>&1) &
  SIMHOST_PID=$!
  PIDS+=("$SIMHOST_PID")
}

sim() { printf '%s\n' "$*" >>"$SIM/commands.txt"; }

# Kovehub's log (Documents\Flight Simulator Files on the server PC), or nothing yet.
hub_log_path() {
  local f
  for f in "$SERVER"/drive_c/users/*/Documents/"Flight Simulator Files"/Kovehub.log "$SIM/Modules/Kovehub.log"; do
    if [ -f "$f" ]; then echo "$f"; return 0; fi
  done
  return 1
}
hub_log() { local f; f="$(hub_log_path)" && tr -d '\r' <"$f"; }  # without the CRs

# ---------------------------------------------------------------- client PCs
# client_pc NAME PROTOCOL COPYPORT [extra [User] lines...]: C:\Kovelon with Kovelon, kvipc and Kovestop;
# WaitForNewData is $CLIENT_WAIT_FOR_NEW_DATA (1000), [User] Log is $CLIENT_LOG (Yes; empty for none).
client_pc() {
  local name="$1" proto="$2" copyport="$3"; shift 3
  new_pc "$name"
  local pc="$E2E_WORK/$name" kov="$E2E_WORK/$name/drive_c/Kovelon"
  mkdir -p "$kov"
  cp "$E2E_KOVELON" "$kov/Kovelon.exe"
  cp "$E2E_KVIPC" "$kov/kvipc.exe"
  cp "$E2E_KOVESTOP" "$kov/Kovestop.exe"
  {
    printf '[Config]\r\nServerIPAddr=127.0.0.1\r\nProtocol=%s\r\nPort=%s\r\nPort2=%s\r\n' "$proto" "$P_DATA" "$copyport"
    printf 'AdvertisePort=%s\r\nCloserPort=%s\r\nWaitForNewData=%s\r\n[User]\r\n' "$P_ADVERT" "$P_CLOSER" \
      "${CLIENT_WAIT_FOR_NEW_DATA:-1000}"
    [ -z "${CLIENT_LOG-Yes}" ] || printf 'Log=%s\r\n' "${CLIENT_LOG-Yes}"
    local line
    for line in "$@"; do printf '%s\r\n' "$line"; done
  } >"$kov/Kovelon.ini"
  printf '[Config]\r\nCloseAddress=127.0.0.1\r\nCloserPort=%s\r\n' "$P_CLOSER" >"$kov/Kovestop.ini"
  start_wineserver "$pc"
}

kov_dir() { echo "$E2E_WORK/$1/drive_c/Kovelon"; }
kov_log() { tr -d '\r' <"$(kov_dir "$1")/Kovelon.log" 2>/dev/null || true; }  # without the CRs

declare -A KOVELON_PID
start_kovelon() {
  local name="$1"
  (cd "$(kov_dir "$name")" && on "$E2E_WORK/$name" "$WINEBIN/wine64" 'C:\Kovelon\Kovelon.exe' \
    >>"$E2E_WORK/$name.kovelon.out" 2>&1) &
  KOVELON_PID[$name]=$!
  PIDS+=("$!")
}

# start_kovelon_ready NAME: Kovelon on client PC NAME, waited for until it is ready (below).
start_kovelon_ready() {
  start_kovelon "$1"
  wait_for 60 "connection of $1" ready "$1"
}

# kvipc NAME ARGS...: the IPC client tool on client PC NAME.
kvipc() {
  local name="$1"; shift
  (cd "$(kov_dir "$name")" && on "$E2E_WORK/$name" "$WINEBIN/wine64" 'C:\Kovelon\kvipc.exe' "$@")
}

# ---------------------------------------------------------------- waiting
# wait_for SECONDS DESCRIPTION COMMAND...: polls COMMAND every 0.2 s; fails the case on time-out.
wait_for() {
  local seconds="$1" what="$2"; shift 2
  local end=$((SECONDS + seconds))
  while ! "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || fail "no $what within $seconds s"
    sleep 0.2
  done
  log "seen: $what"
}

has() { local text="$1"; shift; "$@" | grep -F -- "$text" >/dev/null; }
# count_of TEXT COMMAND...: how many lines of the output contain TEXT.
count_of() { local text="$1"; shift; "$@" | grep -cF -- "$text" || true; }

# The bytes kvipc printed for a read ("4200 (4 bytes): 11 22 33 44 = ..." -> "11 22 33 44").
read_bytes() {
  local name="$1" offset="$2" size="$3"
  kvipc "$name" read "$offset" "$size" | tr -d '\r' | sed -n 's/^[0-9A-F]* ([0-9]* bytes): \([0-9A-F ]*\).*/\1/p' |
    sed 's/ *$//'
}
reads_as() { [ "$(read_bytes "$1" "$2" "$3")" = "$4" ]; }

connected() {  # the client's log shows a working connection (TCP or UDP)
  kov_log "$1" | grep -E "Connection made okay!|Connection made: receiving okay!" >/dev/null
}
# Ready for applications: connected, identified, and the base data (which holds 0x3D00, set to
# E2 E2 in the simulator by start_simhost) has arrived. A read made before that is answered at
# once from what Kovelon has (documented), so the first-read checks start from here.
ready() { connected "$1" && reads_as "$1" 3D00 2 "E2 E2"; }
reconnected() {  # a second connection after the first
  [ "$(count_of "Connection made okay!" kov_log "$1")" -ge 2 ]
}

dump_logs() {
  set +e
  echo "---- Kovehub.log"
  hub_log 2>/dev/null | tail -60
  for pc in "${PCS[@]}"; do
    if [ -f "$pc/drive_c/Kovelon/Kovelon.log" ]; then
      echo "---- $(basename "$pc") Kovelon.log"
      tail -80 "$pc/drive_c/Kovelon/Kovelon.log"
    fi
  done
  if [ -n "$SIM" ] && ls "$SIM"/writes*.log >/dev/null 2>&1; then
    echo "---- simhost writes"
    tail -20 "$SIM"/writes*.log
  fi
}
