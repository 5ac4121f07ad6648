// Seeds of the shader cache fuzz target, from the test cache writer: the entry
// file and the bare record of a record with every field filled and of an
// empty one, written into the folder given as the argument.
#include <cstdio>
#include <fstream>
#include <string>

#include "shader_cache_writer.hpp"

namespace {

void save(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: shader_cache_seeds FOLDER\n");
        return 2;
    }
    using namespace vantorel;
    gpu::CacheRecord empty;
    empty.options.jump_targets = std::set<std::uint64_t>{3};
    const std::vector<std::uint8_t> records[] = {testing::encode_cache_record(testing::sample_cache_record()),
                                                 testing::encode_cache_record(empty)};
    for (std::size_t i = 0; i < std::size(records); ++i) {
        const std::string stem = std::string(argv[1]) + "/seed-" + std::to_string(i);
        save(stem + "-file", testing::cache_file(records[i]));
        save(stem + "-record", records[i]);
    }
    return 0;
}
