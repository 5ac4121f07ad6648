// libFuzzer target: the shader cache's entry files and records. The input is
// read as an entry file as it is, then with its checksum made to fit (so that
// mutations reach the LZ4 block and the record behind it), then as a record on
// its own; a decoded record is copied and its value expressions compared, which
// walks every node. Run with -malloc_limit_mb: no input this small justifies a
// large allocation, whatever size it states.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/fnv1a.hpp"
#include "gpu/shader_cache.hpp"

namespace {

using namespace vantorel::gpu;

void walk(const CacheRecord& record) {
    const CacheRecord copy = record;
    for (std::size_t i = 0; i < record.module.textures.size(); ++i)
        if (!expr_eq(copy.module.textures[i].handle, record.module.textures[i].handle)) __builtin_trap();
    for (std::size_t i = 0; i < record.module.images.size(); ++i)
        if (!expr_eq(copy.module.images[i].handle, record.module.images[i].handle)) __builtin_trap();
    if (!(copy.options == record.options)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    if (auto record = decode_cache_file(input)) walk(*record);
    if (size >= 8) {
        std::vector<std::uint8_t> fitted(data, data + size);
        const std::uint64_t checksum = vantorel::fnv1a64(ByteView(fitted).subspan(8));
        std::memcpy(fitted.data(), &checksum, sizeof checksum);
        if (auto record = decode_cache_file(fitted)) walk(*record);
    }
    if (auto record = decode_cache_entry(input)) walk(*record);
    return 0;
}
