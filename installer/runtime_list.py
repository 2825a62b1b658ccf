#!/usr/bin/env python3
"""Writes the release's dependencies/runtime.list: the Debian packages its programs need beyond
a bare Debian 12, libqt6webenginecore6 first.

The needed packages are the owners (dpkg-query -S) of the NEEDED libraries of the given ELF
files, less every package a bare system has: the dependency closure of the installed packages
of priority required or important (libraries themselves say "optional", so the closure is what
finds them), plus the names of the extra list. Libraries found beside the files (runtime/) ship
with the release and need no package.

usage: runtime_list.py OUT EXTRA_LIST ELF...
       runtime_list.py --debs LIST CACHE DEST
The second form (release builds) puts into DEST the .deb of every package apt would install
for LIST on a bare system, downloaded by apt-get into CACHE once per name and version.
"""
import os
import re
import subprocess
import tempfile
import sys

FIRST = "libqt6webenginecore6"


def run(args):
    return subprocess.run(args, capture_output=True, text=True, check=False).stdout


def needed(path):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run(["readelf", "-d", path]))


def is_elf(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def library_paths():
    paths = {}
    for line in run(["ldconfig", "-p"]).splitlines():
        m = re.match(r"\s+(\S+) \(([^)]*)\) => (\S+)", line)
        if m and ("x86-64" in m.group(2) or "x86_64" in m.group(2)):
            paths.setdefault(m.group(1), m.group(3))
    return paths


def candidates(path):
    out = [path, os.path.realpath(path)]
    for p in list(out):
        if p.startswith("/usr/lib/"):
            out.append(p[len("/usr"):])
        elif p.startswith("/lib/"):
            out.append("/usr" + p)
    return out


def owners(paths):
    """Path -> owning package, from one dpkg-query -S over every spelling of every path."""
    asked = sorted({c for p in paths for c in candidates(p)})
    found = {}
    for line in run(["dpkg-query", "-S"] + asked).splitlines() if asked else []:
        pkgs, _, path = line.partition(": ")
        if path:
            found.setdefault(path, pkgs.split(",")[0].split(":")[0].strip())
    return {p: next((found[c] for c in candidates(p) if c in found), None) for p in paths}


def base_system():
    fields = "${Package}\t${Priority}\t${Pre-Depends}\t${Depends}\t${Provides}\n"
    depends, provides, roots = {}, {}, []
    for line in run(["dpkg-query", "-W", "-f=" + fields]).splitlines():
        name, priority, pre, dep, prov = (line.split("\t") + [""] * 5)[:5]
        alternatives = [part.strip() for part in (pre + "," + dep).split(",") if part.strip()]
        depends[name] = [[re.split(r"[\s(:]", alt.strip())[0] for alt in group.split("|")] for group in alternatives]
        for p in prov.split(","):
            if p.strip():
                provides.setdefault(re.split(r"[\s(]", p.strip())[0], []).append(name)
        if priority in ("required", "important"):
            roots.append(name)
    seen, todo = set(), list(roots)
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        for group in depends.get(name, []):
            for alt in group:
                chosen = [alt] if alt in depends else provides.get(alt, [])
                if chosen:
                    todo.extend(chosen)
                    break
    return seen


def install_set(names, base):
    """What apt would install for `names` on a system holding only `base`: its own resolver
    picks one package of each alternative and leaves out what conflicts, where a walk of every
    dependency would carry both sides (libavcodec59 and libavcodec-extra59, libsystemd0 and
    libelogind0) and dpkg would refuse the bundle."""
    with open("/var/lib/dpkg/status") as f:
        stanzas = f.read().split("\n\n")
    kept = [s for s in stanzas if s.startswith("Package: ") and s.split("\n", 1)[0][9:].strip() in base]
    with tempfile.NamedTemporaryFile("w", suffix=".status") as status:
        status.write("\n\n".join(kept) + "\n")
        status.flush()
        done = subprocess.run(["apt-get", "-s", "-o", "Dir::State::status=" + status.name, "-o",
                               "Debug::NoLocking=1", "install", "--no-install-recommends"] + names,
                              capture_output=True, text=True, check=False)
    if done.returncode != 0:
        sys.exit("apt-get could not resolve the runtime's packages:\n" + done.stderr)
    # "Inst <name> [<old version>] (<version> <release> [<arch>])"
    found = {}
    for line in done.stdout.splitlines():
        m = re.match(r"Inst (\S+) (?:\[[^\]]*\] )?\((\S+) ", line)
        if m:
            found[m.group(1)] = m.group(2)
    return found


def debs(list_file, cache, dest):
    with open(list_file) as f:
        names = [l.strip() for l in f if l.strip() and not l.startswith("#")]
    wanted = install_set(names, base_system())
    os.makedirs(cache, exist_ok=True)
    os.makedirs(dest, exist_ok=True)

    # The cache is keyed by name and version (apt's file names: <name>_<version>_<arch>.deb,
    # an epoch's ":" written "%3a"), so a newer version apt resolves to is fetched, never the
    # one cached first.
    def have():
        found = {}
        for n in os.listdir(cache):
            parts = n[:-4].split("_") if n.endswith(".deb") else []
            if len(parts) == 3:
                found[(parts[0], parts[1].replace("%3a", ":"))] = n
        return found

    missing = [f"{n}={v}" for n, v in sorted(wanted.items()) if (n, v) not in have()]
    if missing:
        subprocess.run(["apt-get", "download"] + missing, cwd=cache, check=True)
    cached = have()
    keep = {cached[(n, v)] for n, v in wanted.items()}
    for n in os.listdir(dest):
        if n.endswith(".deb") and n not in keep:
            os.remove(os.path.join(dest, n))
    for name, version in sorted(wanted.items()):
        target = os.path.join(dest, cached[(name, version)])
        if not os.path.exists(target):
            with open(os.path.join(cache, cached[(name, version)]), "rb") as src, open(target, "wb") as dst:
                dst.write(src.read())


def main():
    if sys.argv[1] == "--debs":
        debs(*sys.argv[2:5])
        return
    out, extra_list, files = sys.argv[1], sys.argv[2], sys.argv[3:]
    shipped = {os.path.basename(f) for f in files}
    paths = library_paths()
    libs = set()
    for f in files:
        if is_elf(f):
            libs.update(paths[lib] for lib in needed(f) if lib not in shipped and lib in paths)
    wanted = {pkg for pkg in owners(libs).values() if pkg}
    wanted -= base_system()
    extras = []
    with open(extra_list) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                extras.append(line)
    names = [FIRST] + sorted(wanted - {FIRST} - set(extras)) + [e for e in extras if e != FIRST]
    text = "".join(n + "\n" for n in dict.fromkeys(names))
    old = open(out).read() if os.path.exists(out) else None
    if old != text:
        with open(out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
