#!/bin/sh
# A serial line that a Windows test can plug in and pull out: a socat pseudo-terminal pair linked
# as com45 (Kovelon's side) and com46 (the device's side) in the prefix.
#   pfc_pty_run.sh <wine-run> <prefix> <program> [arguments]
# runs the test with KOVENET_PTY_DIR set to a folder of this machine. The test asks by making the
# file plug or unplug there; this script does it, writes the outcome (0 for done) into result and
# removes the request. Everything plugged is pulled and removed however the run ends.
set -u

unplug() {
    dir=$1
    prefix=$2
    for f in "$dir"/socat.pid "$dir"/holder.pid; do
        if [ -f "$f" ]; then
            kill "$(cat "$f")" 2>/dev/null
            rm -f "$f"
        fi
    done
    rm -f "$prefix/dosdevices/com45" "$prefix/dosdevices/com46" "$dir/a" "$dir/b"
}

plug() {
    dir=$1
    prefix=$2
    unplug "$dir" "$prefix"
    socat pty,raw,echo=0,link="$dir/a" pty,raw,echo=0,link="$dir/b" </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/socat.pid"
    i=0
    while [ ! -e "$dir/a" ] || [ ! -e "$dir/b" ]; do
        i=$((i + 1))
        if [ "$i" -gt 200 ]; then
            echo "socat made no pseudo-terminals"
            return 1
        fi
        sleep 0.05
    done
    # Both ends held open here, so that a port closed and opened again does not end socat.
    sleep 600 3<>"$dir/a" 4<>"$dir/b" </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/holder.pid"
    mkdir -p "$prefix/dosdevices"
    ln -sfn "$(readlink -f "$dir/a")" "$prefix/dosdevices/com45"
    ln -sfn "$(readlink -f "$dir/b")" "$prefix/dosdevices/com46"
}

run=$1
prefix=$2
shift 2
if ! command -v socat >/dev/null 2>&1; then
    echo "socat is not installed (scripts/setup installs it)"
    exit 77
fi
dir=$(mktemp -d) || exit 1
pid=
cleanup() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    fi
    unplug "$dir" "$prefix"
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
KOVENET_PTY_DIR=$dir "$run" "$@" &
pid=$!
while kill -0 "$pid" 2>/dev/null; do
    for verb in plug unplug; do
        if [ -e "$dir/$verb" ]; then
            ( "$verb" "$dir" "$prefix" ) >"$dir/log" 2>&1
            echo $? >"$dir/result.tmp"
            mv "$dir/result.tmp" "$dir/result"
            rm -f "$dir/$verb"
        fi
    done
    sleep 0.05
done
wait "$pid"
rc=$?
pid=
exit $rc
