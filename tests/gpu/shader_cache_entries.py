#!/usr/bin/env python3
"""Writes a few shader cache entries from the format's tables alone, as a second
writer beside the C++ one: LEB128 integers, one literal-only LZ4 block and the
FNV-1a-64 checksum.

    shader_cache_entries.py SHADERS_FOLDER
"""
import os
import sys


def leb(value):
    out = bytearray()
    while True:
        group = value & 0x7F
        value >>= 7
        if value:
            out.append(group | 0x80)
        else:
            out.append(group)
            return bytes(out)


def u8(value):
    return bytes([value])


def flag(value):
    return u8(1 if value else 0)


def text(value):
    data = value.encode("utf-8")
    return leb(len(data)) + data


def seq(items):
    return leb(len(items)) + b"".join(items)


def mapping(pairs):
    return leb(len(pairs)) + b"".join(k + v for k, v in pairs)


def optional(value):
    return b"\x00" if value is None else b"\x01" + value


def lz4_literals(data):
    """One LZ4 block of a single sequence: every byte a literal."""
    n = len(data)
    if n < 15:
        return bytes([n << 4]) + data
    rest = n - 15
    return bytes([0xF0]) + b"\xff" * (rest // 255) + bytes([rest % 255]) + data


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def entry_file(record):
    body = len(record).to_bytes(4, "little") + lz4_literals(record)
    return fnv1a64(body).to_bytes(8, "little") + body


def options(interpolation, workgroup, shared, formats, texture_types, int_attributes, jump_targets, clip):
    return (mapping([(u8(k), leb(v)) for k, v in interpolation])
            + b"".join(leb(x) for x in workgroup) + leb(shared)
            + seq([text(f) for f in formats])
            + mapping([(leb(k), v) for k, v in texture_types])
            + mapping([(u8(k), flag(v)) for k, v in int_attributes])
            + optional(None if jump_targets is None else seq([leb(t) for t in jump_targets]))
            + u8(clip))


def handle_cbuf(bank, offset):
    return leb(0) + u8(bank) + leb(offset)


def module(key, stage, wgsl, attributes=(), varyings=(), targets=(), writes_depth=False, cbufs=(),
           cbuf_sizes=(), textures=(), handle_cbufs=(), uses_swizzles=False, images=(), global_buffers=(),
           jump_tables=None):
    return (leb(key) + leb(stage) + text(wgsl)
            + mapping([(u8(k), u8(v)) for k, v in attributes])
            + mapping([(u8(k), leb(v)) for k, v in varyings])
            + mapping([(u8(k), u8(v)) for k, v in targets])
            + flag(writes_depth)
            + seq([u8(c) for c in cbufs])
            + mapping([(u8(k), leb(v)) for k, v in cbuf_sizes])
            + seq(list(textures))
            + seq([u8(c) for c in handle_cbufs])
            + flag(uses_swizzles)
            + seq(list(images))
            + seq([u8(b) + leb(o) for b, o in global_buffers])
            + optional(None if jump_tables is None else seq(
                [u8(b) + leb(base) + leb(off) + optional(None if n is None else leb(n))
                 for b, base, off, n in jump_tables])))


def record(code, opts, extra, mod):
    return leb(len(code)) + code + opts + leb(extra) + mod


def save(folder, build, name, data):
    os.makedirs(os.path.join(folder, build), exist_ok=True)
    with open(os.path.join(folder, build, name), "wb") as f:
        f.write(data)


def main():
    folder = sys.argv[1]
    # A compute program: a texture of kind 7 carrying 9, an ArrayCube texture (6)
    # read through a constant-bank handle, an image of kind 6 carrying 3 through
    # a uniform Shf value, and two jump tables.
    shf = (leb(5) + leb(1) + u8(2) + leb(0x10)  # CBuf(2, 0x10)
           + leb(0) + leb(4)                    # Imm(4)
           + leb(0) + leb(0)                    # Imm(0)
           + leb(32) + flag(True) + flag(False) + flag(True) + flag(False))
    compute = record(
        bytes(range(40)),
        options([], [32, 1, 1], 4096, ["rgba8unorm", "r32uint"], [(3, leb(7) + u8(9)), (1 << 40, leb(6))],
                [(2, True)], [1, 300], 5),
        1 << 40,
        module(0x1122334455667788, 5, "@compute @workgroup_size(32, 1, 1) fn main() {}\n",
               cbufs=[0, 2], cbuf_sizes=[(0, 65536)],
               textures=[handle_cbuf(1, 0x140) + leb(6) + flag(True) + flag(False) + flag(True)],
               handle_cbufs=[1], uses_swizzles=True,
               images=[leb(1) + shf + leb(6) + u8(3) + flag(True) + flag(True) + flag(False)],
               global_buffers=[(0, 0x1234)],
               jump_tables=[(2, 0x100, 0x40, 10), (2, 0xFFFFFFF0, 0, None)]))
    save(folder, "b1", "0123456789abcdef.bin", entry_file(compute))
    # A pixel program whose record is longer than 15 + 255 bytes (an extended
    # literal length), under a name with more after its key.
    pixel = record(
        bytes(300),
        options([(0, 2), (1, 1)], [0, 0, 0], 0, [], [], [], [], 0),
        0,
        module(7, 4, "// " + "é" * 150 + "\n", varyings=[(0, 3), (1, 1)], targets=[(0, 15)], writes_depth=True))
    save(folder, "b2", "00000000000000FF-variant.bin", entry_file(pixel))


if __name__ == "__main__":
    main()
