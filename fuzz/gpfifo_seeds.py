#!/usr/bin/env python3
"""Writes seed inputs of the gpfifo fuzz target: method headers, a macro upload
and calls with parameters, as the target reads them (a cut count byte, the cut
places, then little-endian words)."""
import struct
import sys
from pathlib import Path


def header(opcode, subchannel, method, count):
    return opcode << 29 | (count & 0x1FFF) << 16 | (subchannel & 7) << 13 | ((method // 4) & 0xFFF)


def group(end_next=0, alu0=(0, 0, 0, 0, 0), alu1=(0, 0, 0, 0, 0), out0=(0, 0), out1=(0, 0)):
    """A macro group's 96 bits as its upload words: bits 64-95, 32-63, 0-31."""
    bits = end_next
    for base, (op, dst, a, b, imm) in ((10, alu0), (46, alu1)):
        bits |= op << base | dst << base + 5 | a << base + 10 | b << base + 15 | imm << base + 20
    bits |= out0[0] << 82 | out0[1] << 85 | out1[0] << 89 | out1[1] << 92
    return [bits >> 64 & 0xFFFFFFFF, bits >> 32 & 0xFFFFFFFF, bits & 0xFFFFFFFF]


def upload(subchannel, macro, at, groups):
    words = [header(1, subchannel, 0x114, 1), at, header(3, subchannel, 0x118, 3 * len(groups))]
    for g in groups:
        words += g
    return words + [header(1, subchannel, 0x11C, 2), macro, at]


def seed(cuts, words):
    return bytes([len(cuts)] + cuts) + b"".join(struct.pack("<I", w) for w in words)


def main():
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    # A loop emitting one method per parameter, then a memory read into the FIFO.
    loop = [group(alu0=(23, 24, 28, 24, 2), alu1=(7, 0, 0, 0, 0x1800), out0=(6, 0)),
            group(alu0=(0, 1, 28, 1, 0), out0=(0, 3)),
            group(end_next=1, alu0=(14, 24, 1, 24, 0x158), out0=(5, 1)),
            group()]
    calls = [header(1, 0, 0x3800, 1), 4, header(3, 0, 0x3804, 4), 1, 2, 3, 4, header(4, 0, 0x19D0, 0x3C)]
    bind = [header(1, 0, 0, 1), 0xC797, header(1, 1, 0, 1), 0xC0C0]
    seeds = {
        "seed-macro": seed([12], bind + upload(0, 0, 0, loop) + calls),
        "seed-qmd": seed([3], bind + [header(1, 1, 0x318, 2), 0, 0x100, header(1, 1, 0x320, 2), 1, 2,
                                      header(4, 1, 0x2C0, 7), header(1, 0, 0x5C, 4), 0x100, 0, 5, 0,
                                      header(4, 0, 0x6C, 3), header(4, 0, 0x17E0, 3)]),
    }
    for name, data in seeds.items():
        (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()
