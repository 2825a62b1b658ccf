#!/usr/bin/env python3
"""Writes the release archive: release_zip.py OUT PATH... (paths relative to the working folder).

The same files give the same bytes on every machine and at every build: entries in the given
order, a folder's entries sorted by name after the folder itself, one fixed time, Unix modes and
no other metadata (no access or change times, no owners), deflate for files.
"""
import os
import stat
import sys
import zipfile

FIXED_TIME = (2020, 1, 1, 0, 0, 0)
CHUNK = 1 << 20


def entry(name, mode, is_dir):
    info = zipfile.ZipInfo(name + ("/" if is_dir else ""), date_time=FIXED_TIME)
    info.create_system = 3  # Unix: the mode is in the upper half of external_attr
    info.external_attr = (stat.S_IMODE(mode) | (stat.S_IFDIR if is_dir else stat.S_IFREG)) << 16
    if is_dir:
        info.external_attr |= 0x10  # the MS-DOS folder flag
    info.compress_type = zipfile.ZIP_STORED if is_dir else zipfile.ZIP_DEFLATED
    return info


def add(archive, path):
    st = os.stat(path)
    if stat.S_ISDIR(st.st_mode):
        archive.writestr(entry(path, st.st_mode, True), b"")
        for name in sorted(os.listdir(path)):
            add(archive, os.path.join(path, name))
        return
    info = entry(path, st.st_mode, False)
    info.file_size = st.st_size
    with open(path, "rb") as source, archive.open(info, "w") as target:
        while True:
            block = source.read(CHUNK)
            if not block:
                break
            target.write(block)


def main():
    out, paths = sys.argv[1], sys.argv[2:]
    with zipfile.ZipFile(out, "w") as archive:
        for path in paths:
            add(archive, path)


if __name__ == "__main__":
    main()
