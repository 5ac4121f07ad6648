#!/bin/sh
# Builds and runs the libFuzzer target of the data.zip reader with clang-14
# (AddressSanitizer and UndefinedBehaviorSanitizer). An allocation of more than
# 64 MiB is a finding: no input this small can justify one.
#
#   fuzz/datazip_fuzz.sh OUT_DIR [SECONDS] [JOBS]
#
# The fuzzer, its corpus and its findings go to OUT_DIR (for example
# target/fuzz-datazip). Seeds are small archives written by Python's zipfile:
# stored entries, ZIP64 records and blocks, and LZ4-chunked entries.
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
seconds=${2:-600}
jobs=${3:-1}
mkdir -p "$out/corpus" "$out/findings"

clang++-14 -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -I"$source_dir/src" \
  "$source_dir/fuzz/datazip_fuzz.cpp" "$source_dir/src/gpu/datazip.cpp" \
  "$source_dir/src/common/lz4.cpp" "$source_dir/src/common/text.cpp" "$source_dir/src/common/error.cpp" \
  -lfmt -o "$out/datazip_fuzz"

python3 - "$out/corpus" <<'PY'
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
PY

parallel=""
if [ "$jobs" -gt 1 ]; then parallel="-jobs=$jobs -workers=$jobs"; fi
# shellcheck disable=SC2086
exec "$out/datazip_fuzz" "$out/corpus" -artifact_prefix="$out/findings/" -max_total_time="$seconds" \
  -max_len=131072 -malloc_limit_mb=64 -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 $parallel
