#!/bin/sh
# Builds and runs the libFuzzer target of the WGSL library (parse and check)
# with clang-14, AddressSanitizer and UndefinedBehaviorSanitizer, seeded with the
# test modules and the WGSL corpus a test run filed into the build folder.
#
#   fuzz/wgsl_fuzz.sh BUILD_DIR [SECONDS]
#
# The fuzzer, its corpus and crashes go to BUILD_DIR/fuzz-wgsl.
set -eu
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "$1" && pwd)
seconds=${2:-600}
out="$build_dir/fuzz-wgsl"
mkdir -p "$out/corpus" "$out/crashes"

clang++-14 -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$source_dir/src" \
  "$source_dir/fuzz/wgsl_fuzz.cpp" "$source_dir"/src/wgsl/*.cpp \
  "$source_dir/src/common/text.cpp" "$source_dir/src/common/error.cpp" \
  -lfmt -o "$out/wgsl_fuzz"

cp "$source_dir"/tests/wgsl/modules/*.wgsl "$out/corpus/"
if [ -d "$build_dir/wgsl-corpus" ]; then
  find "$build_dir/wgsl-corpus" -name '*.wgsl' -exec cp {} "$out/corpus/" \;
fi

# The dictionary: WGSL's punctuation, keywords and the names the translator uses.
cat > "$out/wgsl.dict" <<'DICT'
"<"
">"
">>"
">="
"<<="
"->"
"@"
"{"
"}"
"/*"
"*/"
"fn "
"var "
"let "
"const "
"struct "
"loop "
"continuing "
"break if "
"switch "
"case "
"default"
"return "
"array<"
"vec4<f32>"
"atomic<u32>"
"ptr<function, u32>"
"texture_2d<f32>"
"texture_storage_2d<r32uint, atomic>"
"@builtin(position)"
"@location(0)"
"@group(0) @binding(0)"
"@compute @workgroup_size(1)"
"@vertex"
"@fragment"
"var<storage, read_write>"
"var<workgroup>"
"textureSample("
"bitcast<u32>("
"0x7fffffffu"
"1e39f"
DICT

"$out/wgsl_fuzz" "$out/corpus" -dict="$out/wgsl.dict" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
  -artifact_prefix="$out/crashes/" -print_final_stats=1
