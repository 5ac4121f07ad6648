#!/bin/sh
# Builds and runs the libFuzzer target of the unwind-table readers with clang-14
# (AddressSanitizer and UndefinedBehaviorSanitizer), seeded from the fixture
# modules of a build folder.
#
#   fuzz/analysis_unwind_fuzz.sh BUILD_DIR [SECONDS]
#
# BUILD_DIR is a configured and built CMake folder (its fixtures/elf holds the
# shared objects); the fuzzer, its corpus and crashes go to BUILD_DIR/fuzz.
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "$1" && pwd)
seconds=${2:-600}
out="$build_dir/fuzz"
mkdir -p "$out/corpus" "$out/crashes"

clang++-14 -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$source_dir/src" \
  "$source_dir/fuzz/analysis_unwind_fuzz.cpp" \
  "$source_dir/src/analysis/unwind.cpp" \
  "$source_dir"/src/common/*.cpp \
  -lfmt -lcrypto -o "$out/analysis_unwind_fuzz"

# Seeds: each fixture module's image (its loadable segments from address 0, which
# is where the fixtures put the module start) behind the prefix that points at its
# .eh_frame_hdr, and at each LSDA of .gcc_except_table.
for elf in "$build_dir"/fixtures/elf/*.so; do
  name=$(basename "$elf" .so)
  llvm-objcopy-19 -O binary "$elf" "$out/$name.image"
  python3 - "$elf" "$out/$name.image" "$out/corpus/$name" <<'PY'
import struct, subprocess, sys
elf, image, seed = sys.argv[1:4]
sections = subprocess.run(["llvm-readelf-19", "-S", "-W", elf], capture_output=True, text=True).stdout
addresses = {}
for line in sections.splitlines():
    parts = line.replace("[ ", "[").split()
    if len(parts) > 4 and parts[0].startswith("[") and parts[0] != "[Nr]":
        addresses[parts[1]] = int(parts[3], 16)
data = open(image, "rb").read()
hdr = addresses.get(".eh_frame_hdr", 0)
lsda = addresses.get(".gcc_except_table", 0)
open(seed, "wb").write(struct.pack("<II", hdr, lsda) + data)
PY
done

"$out/analysis_unwind_fuzz" "$out/corpus" -max_total_time="$seconds" -max_len=65536 \
  -artifact_prefix="$out/crashes/" -print_final_stats=1
