#!/usr/bin/env python3
# Seeds of the data.zip fuzz target: small archives written by Python's zipfile
# (stored entries, ZIP64 records and blocks, LZ4-chunked entries), into the
# folder given as the argument.
import os, struct, sys, zipfile

corpus = sys.argv[1]

def literal_block(data):
    # One LZ4 sequence of literals only.
    n = len(data)
    if n < 15:
        return bytes([n << 4]) + data
    rest, ext = n - 15, b""
    while rest >= 255:
        ext += b"\xff"
        rest -= 255
    return bytes([0xF0]) + ext + bytes([rest]) + data

def chunk(block):
    return struct.pack("<I", len(block)) + block

# The second chunk's match reaches back into the first: one literal, then 12
# bytes from 6 back, then a closing literal.
chunked = chunk(literal_block(b"abcdefgh")) + chunk(bytes([0x18, ord("X"), 6, 0, 0x10, ord("Z")]))
chunked_size = 8 + 1 + 12 + 1

def write(name, limit, members):
    saved = zipfile.ZIP64_LIMIT
    zipfile.ZIP64_LIMIT = limit
    with zipfile.ZipFile(os.path.join(corpus, name), "w") as z:
        for member, data, size in members:
            z.writestr(zipfile.ZipInfo(member), data)
            if size is not None:
                z.getinfo(member).file_size = size
    zipfile.ZIP64_LIMIT = saved

write("seed-stored.zip", saved := zipfile.ZIP64_LIMIT, [("a.txt", b"alpha", None), ("b/c.bin", bytes(range(256)), None)])
write("seed-zip64.zip", 40, [("first", b"x" * 100, None), ("second", b"y" * 10, None)])
write("seed-chunked.zip", saved, [("blob.bin", chunked, chunked_size), ("z", b"", None)])
write("seed-chunked64.zip", 20, [("blob.bin", chunked, chunked_size), ("long", literal_block(b"q" * 300), 300)])
