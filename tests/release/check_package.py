#!/usr/bin/env python3
"""Checks a release zip as a user receives it.

Every program is a PE32 (i386) image that imports only DLLs every Windows PC has and carries
the version resource of the release; the sample Kovelon.ini and Kovehub.ini hold every key the
programs read (listed by inigen, which runs the programs' own settings code); the SHA-256 list
covers every file and matches it; no binary holds a path of the build machine.
Exits 1 with one line per fault.
"""
import argparse
import hashlib
import re
import struct
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

PROGRAMS = ["Kovehub.dll", "Kovelon.exe", "Kovestop.exe", "kvipc.exe", "plancvt.exe"]
# DLLs of Windows itself (the C runtime msvcrt.dll included); anything else would have to ship.
SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "shell32.dll", "ole32.dll",
    "oleaut32.dll", "comctl32.dll", "comdlg32.dll", "ws2_32.dll", "wsock32.dll", "iphlpapi.dll",
    "winmm.dll", "msacm32.dll", "dsound.dll", "dinput.dll", "dinput8.dll", "setupapi.dll", "hid.dll",
    "version.dll", "msvcrt.dll", "shlwapi.dll", "imm32.dll", "mpr.dll", "psapi.dll",
    "netapi32.dll", "winspool.drv", "rpcrt4.dll", "ntdll.dll", "shfolder.dll", "secur32.dll",
    "crypt32.dll", "bcrypt.dll", "userenv.dll", "powrprof.dll", "dbghelp.dll",
}

faults = []


def fault(text):
    faults.append(text)


def check_pe(path, data, version):
    name = path.name
    if data[:2] != b"MZ" or len(data) < 0x40:
        return fault(f"{name}: not a Windows program")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        return fault(f"{name}: no PE header")
    machine = struct.unpack_from("<H", data, pe + 4)[0]
    magic = struct.unpack_from("<H", data, pe + 24)[0]
    if machine != 0x14C or magic != 0x10B:
        fault(f"{name}: not PE32 i386 (machine {machine:#x}, optional header {magic:#x})")
    dump = subprocess.run(["i686-w64-mingw32-objdump", "-p", str(path)], capture_output=True, text=True)
    if dump.returncode != 0:
        return fault(f"{name}: objdump failed: {dump.stderr.strip()}")
    if "file format pei-i386" not in dump.stdout:
        fault(f"{name}: objdump does not see a pei-i386 image")
    dlls = {d.lower() for d in re.findall(r"DLL Name: (\S+)", dump.stdout)}
    if not dlls:
        fault(f"{name}: imports no DLL at all")
    for d in sorted(dlls - SYSTEM_DLLS):
        fault(f"{name}: imports {d}, which is not part of Windows")
    # VS_FIXEDFILEINFO: signature, structure version, then file and product version words.
    want = [int(x) for x in version.split(".")] + [0]
    sig = data.find(struct.pack("<I", 0xFEEF04BD))
    if sig < 0:
        return fault(f"{name}: no version resource")
    ms, ls, pms, pls = struct.unpack_from("<4I", data, sig + 8)
    got = [ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF]
    if got != want[:4] or [pms >> 16, pms & 0xFFFF, pls >> 16, pls & 0xFFFF] != want[:4]:
        fault(f"{name}: version resource says {'.'.join(map(str, got))}, the release is {version}")
    for key in ("FileVersion", "ProductVersion"):
        if (key + "\0").encode("utf-16-le") not in data:
            fault(f"{name}: version resource lacks {key}")
    if (version + "\0").encode("utf-16-le") not in data:
        fault(f"{name}: version text {version} not in the version resource")


def ini_keys(text):
    """(section, key) of every line Key=... or ;Key=... (a key commented out to keep its default)."""
    keys = set()
    section = None
    for line in text.splitlines():
        m = re.match(r"^\[(.+)\]\s*$", line)
        if m:
            section = m.group(1).lower()
            continue
        m = re.match(r"^;?([A-Za-z][A-Za-z0-9_]*)=", line)
        if m and section is not None:
            keys.add((section, m.group(1).lower()))
    return keys


def check_ini(root, program, inigen):
    path = root / f"{program.capitalize()}.ini"
    if not path.is_file():
        return fault(f"{path.name}: missing")
    raw = path.read_bytes()
    if b"\n" in raw.replace(b"\r\n", b""):
        fault(f"{path.name}: lines must end in CR LF")
    held = ini_keys(raw.decode("latin-1"))
    listed = subprocess.run([inigen, "keys", program], capture_output=True, text=True, check=True).stdout
    read = [tuple(line.split(" ", 1)) for line in listed.splitlines() if line]
    if not read:
        fault(f"inigen lists no key for {program}")
    for section, key in read:
        if (section.lower(), key.lower()) not in held:
            fault(f"{path.name}: [{section}] {key} is read by the program but missing from the sample")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zip", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--inigen", required=True, help="the inigen tool of a native build")
    ap.add_argument("--forbid", action="append", default=[], help="a build-machine path no binary may hold")
    a = ap.parse_args()

    zpath = Path(a.zip)
    top = f"kovenet-{a.version}-win32"
    if zpath.name != top + ".zip":
        fault(f"{zpath.name}: the package name must be {top}.zip")
    with tempfile.TemporaryDirectory() as tmp, zipfile.ZipFile(zpath) as z:
        for n in z.namelist():
            if not n.startswith(top + "/"):
                fault(f"{n}: outside the folder {top}/")
        z.extractall(tmp)
        root = Path(tmp) / top

        for p in PROGRAMS:
            path = root / p
            if not path.is_file():
                fault(f"{p}: missing")
                continue
            data = path.read_bytes()
            check_pe(path, data, a.version)
            for f in a.forbid:
                if f and f.encode() in data:
                    fault(f"{p}: holds the build-machine path {f}")
        extra = sorted(p.name for p in root.glob("*.exe")) + sorted(p.name for p in root.glob("*.dll"))
        for p in extra:
            if p not in PROGRAMS:
                fault(f"{p}: a program this check does not know")

        check_ini(root, "kovelon", a.inigen)
        check_ini(root, "kovehub", a.inigen)

        for doc in ("docs/install.md", "docs/settings.md", "docs/logs.md"):
            if not (root / doc).is_file():
                fault(f"{doc}: missing")
        v = root / "VERSION.txt"
        if not v.is_file() or a.version not in v.read_text(errors="replace"):
            fault(f"VERSION.txt: missing or without {a.version}")

        sums = root / "SHA256SUMS.txt"
        listed = {}
        if sums.is_file():
            for line in sums.read_text().splitlines():
                digest, _, name = line.partition("  ")
                listed[name] = digest
        else:
            fault("SHA256SUMS.txt: missing")
        files = sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())
        for f in files:
            if f == "SHA256SUMS.txt":
                continue
            if f not in listed:
                fault(f"{f}: not in SHA256SUMS.txt")
            elif hashlib.sha256((root / f).read_bytes()).hexdigest() != listed[f]:
                fault(f"{f}: SHA-256 does not match SHA256SUMS.txt")
        for name in listed:
            if name not in files:
                fault(f"SHA256SUMS.txt lists {name}, which the package lacks")

    for f in faults:
        print(f"check_package: {f}")
    print(f"check_package: {zpath.name}: {'FAILED, ' + str(len(faults)) + ' faults' if faults else 'ok'}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
