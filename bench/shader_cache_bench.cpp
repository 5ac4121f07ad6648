// The shader cache reader and the anywhere scan of `shader-coverage`.
//
//   shader_cache_bench [FOLDER]      write a cache of 20,000 entries in two builds
//                                    (WGSL texts of about 20 KiB, program codes of
//                                    3 KiB) into FOLDER (a temporary folder when
//                                    none is given), read it back under the tools'
//                                    `measure`, and time the anywhere scan
//   shader_cache_bench read FOLDER   read a cache once and print the figures
//
// The cache's peak memory should follow the fields an entry keeps (code, options,
// module without its text), not the files' total: each text is dropped as soon as
// its record is decoded.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gpu/shader_cache.hpp"
#include "shader_cache_writer.hpp"
#include "tools/shader_coverage.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vantorel::testing::Bytes;
namespace gpu = vantorel::gpu;

constexpr std::size_t kEntries = 20000;
constexpr std::size_t kTextBytes = 20 * 1024;
constexpr std::size_t kCodeBytes = 3 * 1024;
constexpr double kMiB = 1024.0 * 1024.0;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A body in the translator's manner: register moves through the float helpers,
// constant-buffer reads and branches, with varying register numbers.
std::string wgsl_text(std::mt19937& random) {
    static const char* const kForms[] = {
        "  r{0} = u(f(r{1}) * f(r{2}) + f(r{3}));\n",
        "  r{0} = cb{4}[{5}u].x;\n",
        "  if (p{4}) {{ r{0} = r{1} ^ r{2}; }}\n",
        "  r{0} = select(r{1}, r{2}, p{4});\n",
        "  t{5} = textureSampleLevel(tex{4}, samp{4}, vec2<f32>(f(r{1}), f(r{2})), 0.0);\n",
        "  r{0} = (r{1} << {4}u) | (r{2} >> {3}u);\n",
    };
    std::string text = "@group(0) @binding(0) var<uniform> cb0: array<vec4<u32>, 4096>;\nfn main() {\n";
    std::uniform_int_distribution<int> form(0, 5), reg(0, 254), small(0, 7), index(0, 4095);
    while (text.size() < kTextBytes)
        text += fmt::format(fmt::runtime(kForms[form(random)]), reg(random), reg(random), reg(random), reg(random),
                            small(random), index(random));
    return text + "}\n";
}

gpu::CacheRecord record(std::size_t i, std::mt19937& random) {
    gpu::CacheRecord r;
    r.code.resize(kCodeBytes);
    for (std::size_t b = 0; b < kCodeBytes; b += 4) {
        const std::uint32_t w = random() & 0x0fff0fff;  // instruction words repeat their fields often
        for (int k = 0; k < 4; ++k) r.code[b + std::size_t(k)] = static_cast<std::uint8_t>(w >> (8 * k));
    }
    r.options.output_interpolation = {{0, gpu::PixelImap::Perspective}, {1, gpu::PixelImap::Constant}};
    r.options.clip_mask = static_cast<std::uint8_t>(i & 3);
    r.module.key = i;
    r.module.stage = i % 2 ? gpu::Stage::Pixel : gpu::Stage::Vertex;
    r.module.text = wgsl_text(random);
    r.module.cbufs = {0, 1};
    r.module.cbuf_sizes = {{0, 4096}, {1, 256}};
    r.module.varyings = {{0, gpu::PixelImap::Perspective}, {1, gpu::PixelImap::Constant}};
    r.module.textures.push_back({{gpu::Handle::CBuf{1, 0x140}}, {gpu::TexDim::D2, 1}});
    return r;
}

void write_cache(const fs::path& shaders) {
    std::mt19937 random(2024);
    std::uint64_t file_bytes = 0, record_bytes = 0;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kEntries; ++i) {
        const Bytes bytes = vantorel::testing::encode_cache_record(record(i, random));
        const Bytes file = vantorel::testing::cache_file(bytes);
        vantorel::testing::save_cache_file(shaders, i % 2 ? "1106f53a6b025f35" : "0f00000000000000",
                                           fmt::format("{:016x}.bin", i), file);
        file_bytes += file.size();
        record_bytes += bytes.size();
    }
    fmt::print("wrote {} entries in 2 builds: {:.1f} MiB of files, {:.1f} MiB of records, in {:.1f} s\n", kEntries,
               double(file_bytes) / kMiB, double(record_bytes) / kMiB, seconds_since(start));
}

// Reads the cache once: time, and the bytes its entries keep.
int read_once(const fs::path& shaders) {
    const auto start = Clock::now();
    const std::clock_t cpu_start = std::clock();
    const gpu::ShaderCache cache = vantorel::gpu::read_shader_cache(shaders);
    const double seconds = seconds_since(start);
    const double cpu = double(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    std::uint64_t kept = 0;
    for (const auto& e : cache.entries)
        kept += sizeof e + e.code.capacity() + e.build.capacity() + 64 * (e.module.varyings.size() +
                e.module.cbufs.size() + e.module.cbuf_sizes.size() + e.options.output_interpolation.size()) +
                e.module.textures.capacity() * sizeof(gpu::TextureRef);
    fmt::print("read_shader_cache: {} entries, {} unread in {:.2f} s ({:.2f} s CPU, {:.0f} entries/s of CPU); the "
               "entries keep about {:.1f} MiB\n",
               cache.entries.size(), cache.unread, seconds, cpu, double(cache.entries.size()) / cpu,
               double(kept) / kMiB);
    return cache.entries.size() == kEntries ? 0 : 1;
}

int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A program of 4 KiB of code in a 64 KiB area of random entries that all reach
// into the code, with 8 tables (bounded and not). The sets in play are never
// reproduced, so every base is tried: once with a set of a few indices (most
// bases fail at their first entry), once with a set of every index but one more
// (every base reads all its entries).
void time_anywhere_scan() {
    std::mt19937 random(7);
    gpu::ShaderProgram program;
    program.code.resize(4096);
    program.program.resize(64 * 1024);
    for (std::size_t i = 4096; i + 4 <= program.program.size(); i += 4) {
        const std::uint32_t entry = static_cast<std::uint32_t>(random() % 256) * 16;
        for (int k = 0; k < 4; ++k) program.program[i + std::size_t(k)] = static_cast<std::uint8_t>(entry >> (8 * k));
    }
    std::vector<gpu::ShaderJumpTable> tables;
    for (std::uint16_t t = 0; t < 8; ++t)
        tables.push_back({1, 0, static_cast<std::uint16_t>(t * 256),
                          t % 2 ? std::optional<std::uint32_t>(32) : std::nullopt});
    std::vector<std::uint64_t> every(256);
    for (std::uint64_t i = 0; i < every.size(); ++i) every[i] = i;
    every.push_back(999);
    const std::size_t bases = (program.program.size() - program.code.size()) / 4;
    using Case = std::pair<const char*, vantorel::tools::TargetSets>;
    for (const auto& [what, sets] : {Case{"a few indices", {{1, 2, 3, 999}}}, Case{"every index", {every}}}) {
        const auto start = Clock::now();
        const auto hits = vantorel::tools::anywhere_bases(program, tables, sets);
        const double seconds = seconds_since(start);
        fmt::print("anywhere scan, 64 KiB area, 8 tables, a set of {}: {} bases in {:.4f} s ({:.2f} us per base), "
                   "{} hits\n",
                   what, bases, seconds, seconds * 1e6 / double(bases), hits.size());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "read") return read_once(argv[2]);
    fs::path folder;
    bool temporary = false;
    if (argc == 2) {
        folder = argv[1];
    } else {
        std::string pattern = (fs::temp_directory_path() / "shader-cache-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) return 2;
        folder = pattern;
        temporary = true;
    }
    const fs::path shaders = folder / "shaders";
    if (!fs::exists(shaders)) write_cache(shaders);
    std::fflush(stdout);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The tools' `measure` runs the read in a child and prints its peak memory.
    const int code = run({VANTOREL_BINARY_DIR "/vantorel-tools", "measure", self, "read", shaders.string()});
    time_anywhere_scan();
    if (temporary) fs::remove_all(folder);
    return code;
}
