#!/usr/bin/env python3
"""Python's zipfile on both sides of the data.zip reader's tests.

  zip_tool.py read ARCHIVE
      One line per entry: the name's bytes in hex, the size, the stored CRC-32 and
      the entry's bytes in hex (zipfile checks them against the CRC as it reads).
  zip_tool.py write ARCHIVE [--zip64-limit N] [--many N] [--stored NAME=FILE]...
                    [--chunked NAME=FILE:SIZE]...
      Writes stored entries. --zip64-limit lowers zipfile's ZIP64 threshold so that a
      small archive gets ZIP64 extra blocks and end records; --many adds N small
      entries many/NNNNN.bin holding str(i) + ":" repeated i % 7 + 1 times;
      --chunked stores the file's bytes (LZ4 chunks) and then sets the entry's size
      in the directory to SIZE, the size they decode to.
"""
import argparse
import sys
import zipfile


def read(path):
    with zipfile.ZipFile(path) as archive:
        for info in archive.infolist():
            encoding = "utf-8" if info.flag_bits & 0x800 else "cp437"
            data = archive.read(info)
            print(info.filename.encode(encoding).hex(), info.file_size, f"{info.CRC:08x}", data.hex())


def many_data(i):
    return (f"{i}:" * (i % 7 + 1)).encode()


def write(args):
    if args.zip64_limit is not None:
        zipfile.ZIP64_LIMIT = args.zip64_limit
    with zipfile.ZipFile(args.archive, "w", compression=zipfile.ZIP_STORED) as archive:
        for item in args.stored:
            name, source = item.split("=", 1)
            with open(source, "rb") as f:
                archive.writestr(zipfile.ZipInfo(name), f.read())
        for i in range(args.many):
            archive.writestr(zipfile.ZipInfo(f"many/{i:05d}.bin"), many_data(i))
        for item in args.chunked:
            name, rest = item.split("=", 1)
            source, size = rest.rsplit(":", 1)
            with open(source, "rb") as f:
                archive.writestr(zipfile.ZipInfo(name), f.read())
            # The directory is written on close, from these records.
            archive.getinfo(name).file_size = int(size)


def main():
    parser = argparse.ArgumentParser()
    commands = parser.add_subparsers(dest="command", required=True)
    reader = commands.add_parser("read")
    reader.add_argument("archive")
    writer = commands.add_parser("write")
    writer.add_argument("archive")
    writer.add_argument("--zip64-limit", type=int)
    writer.add_argument("--many", type=int, default=0)
    writer.add_argument("--stored", action="append", default=[])
    writer.add_argument("--chunked", action="append", default=[])
    args = parser.parse_args()
    if args.command == "read":
        read(args.archive)
    else:
        write(args)


if __name__ == "__main__":
    sys.exit(main())
