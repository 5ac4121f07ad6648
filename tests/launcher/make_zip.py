"""Writes a zip for the launcher's update tests and prints its size and SHA-256.

usage: make_zip.py OUT.zip ENTRIES.json

ENTRIES is a list of entries: {"name", "kind": "file" | "folder" | "symlink" |
"fifo", "text" (file content or link target), "repeat" (the text repeated this
many times), "mode" (permission bits, default 0o644)}.
"""
import hashlib
import json
import stat
import sys
import zipfile

KINDS = {"file": stat.S_IFREG, "folder": stat.S_IFDIR, "symlink": stat.S_IFLNK, "fifo": stat.S_IFIFO}


def main():
    out, listing = sys.argv[1], sys.argv[2]
    with open(listing, encoding="utf-8") as f:
        entries = json.load(f)
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for entry in entries:
            kind = entry.get("kind", "file")
            info = zipfile.ZipInfo(entry["name"], date_time=(2024, 1, 1, 0, 0, 0))
            info.create_system = 3
            info.compress_type = zipfile.ZIP_DEFLATED
            mode = entry.get("mode", 0o755 if kind == "folder" else 0o644)
            info.external_attr = (KINDS[kind] | mode) << 16
            if kind == "folder":
                info.external_attr |= 0x10
            data = entry.get("text", "").encode() * entry.get("repeat", 1)
            archive.writestr(info, data)
    with open(out, "rb") as f:
        data = f.read()
    print(len(data), hashlib.sha256(data).hexdigest())


main()
