#!/bin/sh
# Gives a Windows test program a real serial line: a socat pseudo-terminal pair linked as com41
# (the plug-in's side) and com42 (the far end) in the prefix. The links go and socat ends however
# the run ends. Usage: com_pty_run.sh <wine-run> <prefix> <program> [arguments]
set -u
run=$1
prefix=$2
shift 2
if ! command -v socat >/dev/null 2>&1; then
    echo "socat is not installed (scripts/setup installs it)"
    exit 77
fi
dir=$(mktemp -d) || exit 1
near=$prefix/dosdevices/com41
far=$prefix/dosdevices/com42
pid=
cleanup() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    fi
    exec 3<&- 4<&-
    rm -f "$near" "$far"
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
socat pty,raw,echo=0,link="$dir/a" pty,raw,echo=0,link="$dir/b" &
pid=$!
i=0
while [ ! -e "$dir/a" ] || [ ! -e "$dir/b" ]; do
    i=$((i + 1))
    if [ "$i" -gt 200 ]; then
        echo "socat made no pseudo-terminals"
        exit 1
    fi
    sleep 0.05
done
# Held open here, so that a port closed by the program (a script's end) does not end socat.
exec 3<>"$dir/a" 4<>"$dir/b"
mkdir -p "$prefix/dosdevices"
ln -sfn "$(readlink -f "$dir/a")" "$near"
ln -sfn "$(readlink -f "$dir/b")" "$far"
KOVENET_COM_NEAR=COM41 KOVENET_COM_FAR=COM42 "$run" "$@" 3<&- 4<&-
rc=$?
exit $rc
