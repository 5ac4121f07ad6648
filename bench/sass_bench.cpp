// Speed of the SASS decoder and of the shader commands.
//
//   sass_bench [VANTOREL_TOOLS [FOLDER]]
//
// (a) decodes 10 million random words spread over the 166 opcodes the categories
// know, on one thread; (b) with the path of vantorel-tools, writes a synthetic
// data.zip of 50,000 shader blobs (mixed stages, stored and LZ4-chunked, 100 to
// 2,000 words each) into FOLDER (default target/sass_bench), times
// inventory_shader_blobs on it, and runs `shaders` on it under `measure` for its
// wall time and peak memory.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <lz4.h>

#include "gpu/precompile.hpp"
#include "gpu/sass.hpp"

extern char** environ;

using namespace vantorel;

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

using Word = gpu::InstructionWord;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::vector<std::uint16_t> known_opcodes() {
    std::vector<std::uint16_t> opcodes;
    for (std::uint16_t op = 0; op < 4096; ++op)
        if (gpu::sass_opcode_category(op)) opcodes.push_back(op);
    return opcodes;
}

// A random word of a known opcode under the always-true predicate.
Word random_word(const std::vector<std::uint16_t>& opcodes, std::mt19937_64& random) {
    return {(random() & ~0xffffull) | 0x7000 | opcodes[random() % opcodes.size()], random()};
}

void decode_speed() {
    const auto opcodes = known_opcodes();
    std::mt19937_64 random(1);
    std::vector<Word> words(10'000'000);
    for (auto& w : words) w = {(random() & ~0xfffull) | opcodes[random() % opcodes.size()], random()};
    std::uint64_t decoded = 0, sum = 0;
    const auto start = Clock::now();
    for (const Word& w : words) {
        const auto inst = gpu::decode_sass(w);
        decoded += inst.has_value();
        sum += inst ? inst->value.index() : 0;
    }
    const double seconds = seconds_since(start);
    fmt::print("decode_sass  {} words over {} opcodes ({} decoded) in {:.3f} s: {:.1f} M words/s{}\n", words.size(),
               opcodes.size(), decoded, seconds, words.size() / seconds / 1e6, sum == 42 ? " " : "");
}

void put_le(Bytes& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A blob whose program is an SPH (unless compute), `count` words drawn from a
// pool of the program's own, the closing self-branch and two padding words.
Bytes synthetic_blob(std::mt19937_64& random, const std::vector<std::uint16_t>& opcodes) {
    constexpr std::uint32_t kSphWords[] = {0x481, 0x1482, 0x482, 0x483, 0x484, 0};
    const std::uint32_t sph = kSphWords[random() % 6];
    Bytes program;
    if (sph) {
        put_le(program, sph, 4);
        for (int i = 1; i < 32; ++i) put_le(program, random() & 0xffffffff, 4);
    }
    std::vector<Word> pool(64);
    for (auto& w : pool) w = random_word(opcodes, random);
    const std::size_t count = 100 + random() % 1901;
    for (std::size_t i = 0; i < count; ++i) {
        const Word w = random() % 4 == 0 ? random_word(opcodes, random) : pool[random() % pool.size()];
        put_le(program, w.lo, 8);
        put_le(program, w.hi, 8);
    }
    put_le(program, 0xfffffff000007947, 8);
    put_le(program, 0x383ffff, 8);
    put_le(program, 0, 16);
    put_le(program, 0x7918, 8);
    put_le(program, 0, 8);
    Bytes blob;
    put_le(blob, gpu::kShaderBlobMagic, 4);
    put_le(blob, program.size(), 4);
    put_le(blob, 16, 4);
    put_le(blob, 0, 12);
    blob.insert(blob.end(), program.begin(), program.end());
    put_le(blob, 0, 16);
    return blob;
}

// The raw data of an LZ4-chunked entry: blocks of at most 64 KiB of output, each
// behind its 32-bit length (the blobs here are shorter, so one block each).
Bytes lz4_chunked(const Bytes& data) {
    Bytes out;
    for (std::size_t at = 0; at < data.size(); at += 65536) {
        const int size = static_cast<int>(std::min<std::size_t>(65536, data.size() - at));
        std::vector<char> block(LZ4_compressBound(size));
        const int n = LZ4_compress_default(reinterpret_cast<const char*>(data.data() + at), block.data(), size,
                                           static_cast<int>(block.size()));
        put_le(out, static_cast<std::uint32_t>(n), 4);
        out.insert(out.end(), block.begin(), block.begin() + n);
    }
    return out;
}

// Writes the archive entry by entry: local headers and data, then the central
// directory and its end record (the archive stays below 4 GiB and 65535 entries).
std::uint64_t write_archive(const std::filesystem::path& path, std::size_t blobs) {
    const auto opcodes = known_opcodes();
    std::mt19937_64 random(2);
    std::ofstream out(path, std::ios::binary);
    Bytes central;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < blobs; ++i) {
        const Bytes blob = synthetic_blob(random, opcodes);
        const Bytes data = i % 2 == 0 ? blob : lz4_chunked(blob);
        const std::string name = fmt::format("shaders/{:05}/nvn_gen2.raw", i);
        Bytes local;
        put_le(local, 0x04034b50, 4);
        put_le(local, 20, 2);
        put_le(local, 0, 2 + 2 + 4 + 4);
        put_le(local, data.size(), 4);
        put_le(local, blob.size(), 4);
        put_le(local, name.size(), 2);
        put_le(local, 0, 2);
        local.insert(local.end(), name.begin(), name.end());
        out.write(reinterpret_cast<const char*>(local.data()), std::streamsize(local.size()));
        out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        put_le(central, 0x02014b50, 4);
        put_le(central, 20, 2);
        put_le(central, 20, 2);
        put_le(central, 0, 2 + 2 + 4 + 4);
        put_le(central, data.size(), 4);
        put_le(central, blob.size(), 4);
        put_le(central, name.size(), 2);
        put_le(central, 0, 2 + 2 + 2 + 2 + 4);
        put_le(central, offset, 4);
        central.insert(central.end(), name.begin(), name.end());
        offset += local.size() + data.size();
    }
    Bytes end;
    put_le(end, 0x06054b50, 4);
    put_le(end, 0, 4);
    put_le(end, blobs, 2);
    put_le(end, blobs, 2);
    put_le(end, central.size(), 4);
    put_le(end, offset, 4);
    put_le(end, 0, 2);
    out.write(reinterpret_cast<const char*>(central.data()), std::streamsize(central.size()));
    out.write(reinterpret_cast<const char*>(end.data()), std::streamsize(end.size()));
    return offset + central.size() + end.size();
}

// Runs the program with its arguments and gives its standard output.
std::string output_of(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
    ::close(pipe_fds[0]);
    if (spawned == 0) ::waitpid(pid, nullptr, 0);
    return text;
}

void archive_speed(const std::string& tools, const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const auto path = folder / "data.zip";
    auto start = Clock::now();
    const std::uint64_t size = write_archive(path, 50'000);
    fmt::print("archive      50000 blobs, {:.1f} MiB, written in {:.2f} s: {}\n", size / 1048576.0,
               seconds_since(start), path.string());
    start = Clock::now();
    auto programs = gpu::inventory_shader_blobs(path);
    const double inventory = seconds_since(start);
    if (!programs) {
        fmt::print("inventory    {}\n", programs.error().message);
        return;
    }
    std::uint64_t words = 0;
    for (const auto& [key, program] : *programs) words += program.code.size() / 16;
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    fmt::print("inventory    {} programs, {} code words in {:.2f} s: {:.1f} MiB/s of archive, peak {:.2f} GiB "
               "(the programs' copies)\n",
               programs->size(), words, inventory, size / 1048576.0 / inventory, usage.ru_maxrss / 1048576.0);
    for (const char* samples : {"", "--samples"}) {
        std::vector<std::string> argv{tools, "measure", tools, "shaders", path.string()};
        if (*samples) {
            argv.push_back("--samples");
            argv.push_back((folder / "samples").string());
        }
        const std::string out = output_of(argv);
        const auto at = out.rfind("measure");
        fmt::print("shaders{:<10} {}", samples, at == std::string::npos ? "(no measure line)\n" : out.substr(at + 12));
    }
}

}  // namespace

int main(int argc, char** argv) {
    decode_speed();
    if (argc > 1) archive_speed(argv[1], argc > 2 ? argv[2] : "target/sass_bench");
    return 0;
}
