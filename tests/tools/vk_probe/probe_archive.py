#!/usr/bin/env python3
"""Writes the data.zip of the vk-probe tests: one stored shader blob per entry,
each a program of SPH words and hand-encoded instruction words, named after what
it holds.

    probe_archive.py OUT.zip     the archive
    probe_archive.py --words     the instruction words, one "NAME LO HI" line each
"""
import struct
import sys
import zipfile

BLOB_MAGIC = 0x19866891

# SPH word 0: the header type (1 vertex-like, 2 pixel), version 4, the stage.
VERTEX_SPH = 1 | 4 << 5 | 1 << 10
GEOMETRY_SPH = 1 | 4 << 5 | 4 << 10
PIXEL_SPH = 2 | 4 << 5 | 5 << 10


def control(opcode, fields_lo=0, fields_hi=0):
    """A control word under predicate PT (bits 12-14) with branch condition PT."""
    return (opcode | 7 << 12 | fields_lo) & (1 << 64) - 1, (fields_hi | 7 << 23) & (1 << 64) - 1


def branch(opcode, offset):
    field = offset & (1 << 50) - 1  # 50-bit byte offset at bit 32
    return control(opcode, field << 32, field >> 32)


WORDS = {
    "CLOSING_SELF_BRANCH": branch(0x947, -16),
    "NOP": (0x918 | 7 << 12, 0),
    "BRA_MINUS_32": branch(0x947, -32),
    "BRX_R0": control(0x949),
    "UNDECODABLE": (0, 0),
}


def sph(first, **words):
    values = [0] * 32
    values[0] = first
    for index, value in words.items():
        values[int(index[1:])] = value
    return struct.pack("<32I", *values)


def code(*names):
    return b"".join(struct.pack("<QQ", *WORDS[name]) for name in names)


def blob(program):
    return struct.pack("<IIIIQ", BLOB_MAGIC, len(program), 0, 0, 0) + program


PROGRAMS = {
    "vertex_closing_branch_only": sph(VERTEX_SPH) + code("CLOSING_SELF_BRANCH"),
    # attribute 0 read (word 6: its four input bits), outputs 0 and 1 written (word 13)
    "vertex_input_two_outputs_nop": sph(VERTEX_SPH, w6=0xF, w13=0xFF << 16) + code("NOP", "CLOSING_SELF_BRANCH"),
    # target 0 written (word 18)
    "pixel_target0": sph(PIXEL_SPH, w18=0xF) + code("CLOSING_SELF_BRANCH"),
    # attribute 0 perspective, attribute 1 flat (word 6); targets 0 and 2
    "pixel_targets0_2_perspective_flat": sph(PIXEL_SPH, w6=0xAA | 0x55 << 8, w18=0xF | 0xF << 8)
    + code("CLOSING_SELF_BRANCH"),
    "pixel_nop_bra_minus_32": sph(PIXEL_SPH, w18=0xF) + code("NOP", "BRA_MINUS_32", "CLOSING_SELF_BRANCH"),
    "pixel_unresolved_brx": sph(PIXEL_SPH, w18=0xF) + code("BRX_R0", "CLOSING_SELF_BRANCH"),
    "compute_nop": code("NOP", "CLOSING_SELF_BRANCH"),
    "geometry_closing_branch_only": sph(GEOMETRY_SPH) + code("CLOSING_SELF_BRANCH"),
    "vertex_undecodable_first_word": sph(VERTEX_SPH) + code("UNDECODABLE", "CLOSING_SELF_BRANCH"),
}


def main():
    if sys.argv[1:] == ["--words"]:
        for name, (lo, hi) in WORDS.items():
            print(f"{name} {lo:#x} {hi:#x}")
        return
    (out,) = sys.argv[1:]
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as archive:
        for name, program in PROGRAMS.items():
            archive.writestr(f"shaders/{name}.bin", blob(program))


if __name__ == "__main__":
    main()
