#!/usr/bin/env bash
# Real playback through the sound player and DirectSound: a PulseAudio daemon of its own with a null
# sink gives Wine a sound device; kvtone plays a looped tone on it, panned right and left, and in the
# positional buffer the player prefers, placed right and left; the null sink's output is recorded
# while each plays and after each is stopped. The silent side must stay silent, the other side must
# carry the tone, and nothing may be heard once a sound is stopped.
# Usage: sound_playback.sh KVTONE_EXE WORK_DIR PREFIX_DIR SOURCE_DIR
# Exits 77 (skipped) with a message when PulseAudio is not installed.
set -euo pipefail
TONE="$1"
WORK="$2"
PREFIX="$3"
ROOT="$4"
WINEBIN=/usr/lib/wine
CACHE="${KOVENET_CACHE:-$HOME/.cache/kovenet}"

for tool in pulseaudio parec pactl; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "sound playback skipped: $tool is not installed (scripts/setup installs pulseaudio and pulseaudio-utils)"
    exit 77
  fi
done

# name, tone channels, direction in degrees, buffer, the side that must carry it. Buffer "pan" makes
# kvtone refuse the player positional buffers (Wine makes them even for stereo sounds, where a
# device without 3D control would not), so that the player falls back to pan control.
PHASES=(
  "right 2 90 pan right"
  "left 2 270 pan left"
  "placedright 1 90 any right"
  "placedleft 2 270 any left"
)
LOUD_MIN=4000   # the tone's amplitude is 12000 at full volume
QUIET_MAX=300

# A daemon left by a run that was killed outright (its recorded process id, if that is still it).
if [ -f "$WORK/pulse.pid" ]; then
  old="$(cat "$WORK/pulse.pid")"
  if [ -n "$old" ] && [ "$(cat "/proc/$old/comm" 2>/dev/null)" = pulseaudio ]; then
    kill "$old" 2>/dev/null || true
  fi
fi
rm -rf "$WORK"
mkdir -p "$WORK/xdg" "$WORK/home" "$WORK/files"
chmod 700 "$WORK/xdg"
# Everything PulseAudio keeps (socket, cookie, state) stays in the work folder.
export XDG_RUNTIME_DIR="$WORK/xdg" HOME="$WORK/home"
export WINEPREFIX="$PREFIX" WINEDEBUG=-all
export WINEDLLOVERRIDES="winemenubuilder.exe,mscoree,mshtml,winedbg.exe=d"
export KOVENET_LOOPBACK_ONLY=1

PULSE_PID=""
TONE_PID=""
REC_PID=""
stop_pid() {
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
cleanup() {
  stop_pid "$REC_PID"
  stop_pid "$TONE_PID"
  # The prefix is this test's alone: ending its wineserver ends nothing of the other tests.
  if [ -d "$PREFIX" ]; then
    "$WINEBIN/wineserver" -k </dev/null >/dev/null 2>&1 || true
    "$WINEBIN/wineserver" -w </dev/null >/dev/null 2>&1 || true
  fi
  stop_pid "$PULSE_PID"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

fail() {
  echo "sound playback failed: $*" >&2
  for log in tone.log pulse.log; do
    if [ -s "$WORK/$log" ]; then
      echo "--- $log" >&2
      tail -n 30 "$WORK/$log" >&2
    fi
  done
  exit 1
}

pulseaudio --daemonize=no --exit-idle-time=-1 -n --use-pid-file=no --log-target=file:"$WORK/pulse.log" \
  --load="module-null-sink sink_name=kvnull rate=44100 channels=2" \
  --load="module-native-protocol-unix auth-anonymous=1" </dev/null >/dev/null 2>&1 &
PULSE_PID=$!
echo "$PULSE_PID" >"$WORK/pulse.pid"
ready=0
for _ in $(seq 1 100); do
  if pactl info >/dev/null 2>&1; then
    ready=1
    break
  fi
  kill -0 "$PULSE_PID" 2>/dev/null || break
  sleep 0.1
done
[ "$ready" = 1 ] || fail "the PulseAudio daemon did not start"

"$ROOT/scripts/wine-prefix" "$PREFIX" "$CACHE/wine-template"

winpath() { echo "Z:${1//\//\\}"; }
args=()
for phase in "${PHASES[@]}"; do
  read -r name channels direction buffer _ <<<"$phase"
  args+=("$name:$channels:$direction:$buffer")
done
"$WINEBIN/wine64" "$TONE" "$(winpath "$WORK/files")\\" "${args[@]}" </dev/null >"$WORK/tone.log" 2>&1 &
TONE_PID=$!

# Waits for kvtone's marker file; fails when kvtone ends or stays silent first.
wait_for() {
  for _ in $(seq 1 600); do
    [ -e "$WORK/files/$1" ] && return 0
    if ! kill -0 "$TONE_PID" 2>/dev/null; then
      status=0
      wait "$TONE_PID" || status=$?
      TONE_PID=""
      [ "$status" = 3 ] && fail "Wine lists no sound device with the PulseAudio daemon running"
      fail "kvtone ended (exit $status) before $1"
    fi
    sleep 0.1
  done
  fail "no $1 from kvtone"
}

# Records the null sink into $WORK/NAME.raw (16-bit stereo at 44100 Hz) until it holds a second of
# sound, however slowly the recorder gets going on a busy machine.
record() {
  parec -d kvnull.monitor --format=s16le --channels=2 --rate=44100 >"$WORK/$1.raw" 2>"$WORK/$1.parec.log" &
  REC_PID=$!
  for _ in $(seq 1 300); do
    [ "$(stat -c %s "$WORK/$1.raw")" -ge $((44100 * 4)) ] && break
    kill -0 "$REC_PID" 2>/dev/null || break
    sleep 0.1
  done
  stop_pid "$REC_PID"
  REC_PID=""
}

# "left-peak right-peak frames" of a recording.
peaks() {
  od -An -v -td2 -w4 "$WORK/$1.raw" | awk '
    { l = $1 < 0 ? -$1 : $1; r = $2 < 0 ? -$2 : $2; if (l > pl) pl = l; if (r > pr) pr = r; n++ }
    END { print pl + 0, pr + 0, n + 0 }'
}

for phase in "${PHASES[@]}"; do
  read -r name channels direction buffer side <<<"$phase"
  wait_for "$name.playing"
  record "$name"
  touch "$WORK/files/$name.stop"
  wait_for "$name.stopped"
  # What the output had already taken before the stop may still come out; then it is quiet.
  sleep 1
  record "$name-stopped"
  touch "$WORK/files/$name.next"

  read -r left right frames <<<"$(peaks "$name")"
  echo "$name (${channels}-channel tone, direction $direction, $buffer buffer):" \
    "left peak $left, right peak $right in $frames frames"
  [ "$frames" -ge 44100 ] || fail "$name: only $frames frames recorded"
  if [ "$side" = right ]; then loud=$right quiet=$left; else loud=$left quiet=$right; fi
  [ "$loud" -ge "$LOUD_MIN" ] || fail "$name: the $side side peaks at $loud only"
  [ "$quiet" -le "$QUIET_MAX" ] || fail "$name: the other side is heard too (peak $quiet)"

  read -r left right frames <<<"$(peaks "$name-stopped")"
  echo "$name stopped: left peak $left, right peak $right in $frames frames"
  [ "$frames" -ge 44100 ] || fail "$name stopped: only $frames frames recorded"
  if [ "$left" -gt "$QUIET_MAX" ] || [ "$right" -gt "$QUIET_MAX" ]; then
    fail "$name: still heard after stop"
  fi
done

status=0
wait "$TONE_PID" || status=$?
TONE_PID=""
[ "$status" = 0 ] || fail "kvtone ended with exit $status"
cat "$WORK/tone.log"
echo "sound playback passed"
