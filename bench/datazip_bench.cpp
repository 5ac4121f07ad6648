// data.zip reading speed and memory on a large synthetic archive.
//
//   datazip_bench [GIB] [FOLDER]
//
// Writes (once; it is kept and reused) an archive of about GIB gibibytes (default
// 5, so that offsets pass 4 GiB and the ZIP64 fields are real) into FOLDER
// (default <build>/datazip-bench): a few hundred thousand entries from 1 KiB to
// 64 MiB, half stored and half LZ4-chunked. Then, with the page cache warm, it
// times `cat archive > /dev/null`, opening, `read_entry_prefix(4)` over every
// entry, `datazip-find` with a pattern that never matches (under the tools' own
// `measure`, which gives its peak memory), and our chunk decoder beside liblz4's
// LZ4_decompress_safe_continue over the same chunks.
#include <fcntl.h>
#include <lz4.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gamedata/datazip.hpp"
#include "zip_writer.hpp"

// The environment handed to the posix_spawnp children.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using vantorel::testing::Bytes;
using Clock = std::chrono::steady_clock;

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
// Entry data starts at a random offset below this; the pool holds 64 MiB more, so any start plus
// the largest entry (under 64 MiB) stays inside it.
constexpr std::size_t kPoolSize = 1 << 20;
constexpr std::uint64_t kLargeEvery = 4096;

// CPU time of this process: on a busy machine it says more than the wall clock.
double cpu_seconds() {
    timespec t{};
    // Counts the CPU time of every thread of the process.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Wall and CPU time since a start.
struct Timer {
    // Both starts are taken at construction, so assigning a fresh Timer() restarts it.
    Clock::time_point wall = Clock::now();
    double cpu = cpu_seconds();
    double wall_seconds() const { return std::chrono::duration<double>(Clock::now() - wall).count(); }
    double cpu_seconds_since() const { return cpu_seconds() - cpu; }
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Bytes that compress about 2:1: text runs with random stretches between them.
Bytes make_pool() {
    std::mt19937_64 rng(7);
    Bytes pool(kPoolSize + (64 << 20));
    const std::string words = "shader blob menu title vehicle stage texture sound font layer ";
    for (std::size_t i = 0; i < pool.size();) {
        // Runs of 16 to 215 bytes, two in three taken from the word list and the rest random
        // bytes.
        const std::size_t run = 16 + rng() % 200;
        const bool text = rng() % 3 != 0;
        for (std::size_t k = 0; k < run && i < pool.size(); ++k, ++i)
            pool[i] = text ? std::uint8_t(words[(i * 7 + k) % words.size()]) : std::uint8_t(rng());
    }
    return pool;
}

// Entry sizes: mostly 1 to 64 KiB, every 4096th one 1 to 64 MiB, log-uniform.
std::uint64_t entry_size(std::mt19937_64& rng, std::uint64_t index) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Size is base times 64 raised to a uniform power below 1: a draw of 0.5 gives base·8, so 8
    // KiB for a small entry or 8 MiB for a large one.
    const double base = index % kLargeEvery == kLargeEvery - 1 ? double(1 << 20) : 1024.0;
    return std::uint64_t(base * std::pow(64.0, unit(rng)));
}

struct Written {
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
};

// Streams each entry as a local header followed by its stored bytes, tracking the file offset in
// at, then writes the central directory and end records after them; the loop stops once the
// uncompressed total reaches the target, so the last entry can overshoot it.
Written write_archive(const fs::path& path, double gib) {
    const Bytes pool = make_pool();
    std::mt19937_64 rng(11);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) throw std::runtime_error("cannot write " + path.string());
    std::vector<vantorel::testing::ZipRecord> records;
    std::uint64_t at = 0, data_bytes = 0;
    // at advances by each buffer handed to fwrite and becomes the next entry's header offset.
    auto put = [&](const Bytes& bytes) {
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        at += bytes.size();
    };
    for (std::uint64_t i = 0; data_bytes < std::uint64_t(gib * kGiB); ++i) {
        const std::uint64_t size = entry_size(rng, i);
        const std::uint64_t from = rng() % kPoolSize;
        const std::span<const std::uint8_t> data(pool.data() + from, size);
        // Odd entries are LZ4-chunked, even ones are stored as they are.
        const bool chunked = i % 2 == 1;
        const Bytes stored = chunked ? vantorel::testing::lz4_chunks(data) : Bytes(data.begin(), data.end());
        // Names spread entries over 251 folders: entry 300 becomes bench/31/000300.bin, since 300
        // mod 251 is 49, which is 0x31.
        records.push_back({fmt::format("bench/{:02x}/{:06d}.bin", i % 251, i), 0, 0, stored.size(), size, at,
                           true, {}, {}});
        put(vantorel::testing::local_header(records.back()));
        put(stored);
        data_bytes += size;
    }
    // Offset of the central directory: everything before it is local headers and entry data.
    const std::uint64_t directory = at;
    for (const auto& record : records) put(vantorel::testing::central_record(record));
    put(vantorel::testing::end_records({records.size(), directory, at - directory, true, {}}));
    // fclose is checked because buffered writes may only fail when they are flushed.
    if (std::fclose(file) != 0) throw std::runtime_error("cannot write " + path.string());
    return {records.size(), data_bytes};
}

// Runs a program with its standard output to /dev/null or inherited; its exit code.
int run(const std::vector<std::string>& argv, bool quiet) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In quiet mode the child's descriptor 1 is opened on /dev/null.
    if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    // A failed spawn gives -1, as does a child ended by a signal.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return -1;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// User plus system time of waited-for children; the difference of two readings is the CPU time of
// the children reaped between them.
double child_cpu(const rusage& usage) {
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void print_rate(const char* what, double seconds, double bytes, const char* extra = "") {
    fmt::print("{:<34} {:8.2f} s {:9.0f} MiB/s{}\n", what, seconds, bytes / seconds / (1 << 20), extra);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vantorel::gamedata;
    const double gib = argc > 1 ? std::stod(argv[1]) : 5.0;
    // VANTOREL_BINARY_DIR comes from the build as a string literal.
    const fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::path(VANTOREL_BINARY_DIR) / "datazip-bench";
    fs::create_directories(folder);
    // The size goes into the name, so archives of different sizes sit side by side and an existing
    // one is reused unchanged.
    const fs::path archive = folder / fmt::format("data-{}.zip", gib);
    if (!fs::exists(archive)) {
        const auto start = Clock::now();
        const Written written = write_archive(archive, gib);
        fmt::print("wrote {} entries, {:.2f} GiB of data, in {:.1f} s\n", written.entries,
                   double(written.bytes) / kGiB, seconds_since(start));
    }
    const double file_bytes = double(fs::file_size(archive));
    fmt::print("archive {} ({:.2f} GiB)\n", archive.string(), file_bytes / kGiB);

    // The first cat only loads the archive into the page cache; the second is the one timed.
    run({"cat", archive.string()}, true);  // warms the page cache
    auto start = Clock::now();
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    run({"cat", archive.string()}, true);
    getrusage(RUSAGE_CHILDREN, &after);
    print_rate("cat archive > /dev/null (wall)", seconds_since(start), file_bytes);
    print_rate("cat archive > /dev/null (CPU)", child_cpu(after) - child_cpu(before), file_bytes);

    Timer timer;
    auto zip = read_central_directory(archive);
    if (!zip) {
        fmt::print(stderr, "{}\n", zip.error().message);
        return 1;
    }
    fmt::print("{:<34} {:8.3f} s wall, {:.3f} s CPU ({} entries)\n", "open", timer.wall_seconds(),
               timer.cpu_seconds_since(), zip->entries.size());

    timer = Timer();
    std::uint64_t prefix_bytes = 0;
    for (const ZipEntry& entry : zip->entries) {
        auto prefix = read_entry_prefix(*zip, entry, 4);
        // A failed read ends the run with exit code 1 and no message.
        if (!prefix) return 1;
        prefix_bytes += prefix->size();
    }
    const double prefix_seconds = timer.cpu_seconds_since();
    fmt::print("{:<34} {:8.3f} s wall, {:.3f} s CPU ({:.1f} us CPU per entry)\n", "read_entry_prefix(4), every entry",
               timer.wall_seconds(), prefix_seconds, prefix_seconds * 1e6 / double(zip->entries.size()));

    // Our chunk decoder and liblz4 over the same raw data of every chunked entry.
    double ours = 0, theirs = 0, decoded = 0, stored_seconds = 0, stored_bytes = 0;
    Bytes window(2 * 65536);
    for (const ZipEntry& entry : zip->entries) {
        // Stored entries are timed as whole reads only, with no liblz4 comparison.
        if (is_stored(entry)) {
            const double cpu = cpu_seconds();
            auto data = read_zip_entry(*zip, entry);
            stored_seconds += cpu_seconds() - cpu;
            stored_bytes += double(data->size());
            continue;
        }
        auto raw = read_entry_raw(*zip, entry, UINT64_MAX);
        // Only the decode is timed, not the raw read before it.
        double cpu = cpu_seconds();
        auto data = decode_lz4_chunks(*raw, entry.uncompressed_size);
        ours += cpu_seconds() - cpu;
        if (!data) return 1;
        decoded += double(data->size());

        cpu = cpu_seconds();
        // liblz4's time includes allocating its output buffer.
        Bytes out(entry.uncompressed_size);
        LZ4_streamDecode_t stream;
        // The stream starts without a dictionary; since chunks decode into one contiguous buffer,
        // later chunks may refer back into the output of earlier ones.
        LZ4_setStreamDecode(&stream, nullptr, 0);
        std::size_t at = 0, produced = 0;
        // Each chunk is read as a 4-byte length in host byte order followed by that many
        // compressed bytes, giving at most 65536 output bytes; a 150,000-byte entry decodes as
        // 65536, 65536 and 18928.
        while (produced < out.size()) {
            std::uint32_t length;
            std::memcpy(&length, raw->data() + at, 4);
            const int n = LZ4_decompress_safe_continue(
                &stream, reinterpret_cast<const char*>(raw->data() + at + 4),
                reinterpret_cast<char*>(out.data() + produced), int(length),
                int(std::min<std::size_t>(65536, out.size() - produced)));
            if (n <= 0) return 1;
            produced += std::size_t(n);
            at += 4 + length;
        }
        theirs += cpu_seconds() - cpu;
        // The two outputs must match byte for byte, or the run stops.
        if (out != *data) {
            fmt::print(stderr, "{}: liblz4 decodes otherwise\n", entry.name);
            return 1;
        }
    }
    fmt::print("CPU time (page cache warm):\n");
    print_rate("stored entries, read whole", stored_seconds, stored_bytes);
    print_rate("chunked entries, our decoder", ours, decoded);
    // The ratio is our time over liblz4's: 1.50x means ours took half again as long.
    print_rate("chunked entries, liblz4", theirs, decoded, fmt::format("  (ours {:.2f}x its time)", ours / theirs).c_str());

    const std::string tools = VANTOREL_BINARY_DIR "/vantorel-tools";
    fmt::print("datazip-find, a pattern that never matches:\n");
    // Flushed so this heading appears before the child's output on the shared standard output.
    std::fflush(stdout);
    start = Clock::now();
    getrusage(RUSAGE_CHILDREN, &before);
    // Not quiet, so the report of measure, with its peak memory, reaches the terminal; measure in
    // turn starts datazip-find.
    run({tools, "measure", tools, "datazip-find", "--zip", archive.string(), "0x00ff00ff00ffee11"}, false);
    getrusage(RUSAGE_CHILDREN, &after);
    print_rate("datazip-find (wall)", seconds_since(start), file_bytes);
    print_rate("datazip-find (CPU)", child_cpu(after) - child_cpu(before), file_bytes);
    return 0;
}
