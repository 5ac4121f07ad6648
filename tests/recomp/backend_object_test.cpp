// The object files of the native back end: their symbols, their entry tables,
// the COFF form linked by lld-link, and byte-identical output whether batches
// are compiled one after another or on eight threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "analysis/discovery.hpp"
#include "../support/assemble.hpp"  // the snippet assembler, not the line assembler beside this file
#include "guest_code.hpp"
#include "loader/exefs.hpp"
#include "recomp/compile_batch.hpp"
#include "run_program.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using testing::run_program;

constexpr std::uint64_t kBase = 0x71'0000'0000;

// Function 0 uses every runtime entry point and calls function 1 (another
// batch) directly and an unknown address through the runtime.
constexpr const char* kSource =
    "stp x29, x30, [sp, #-16]!\n"
    "bl second\n"
    "bl elsewhere\n"
    "svc #0x27\n"
    "mrs x3, cntvct_el0\n"
    "crc32x w0, w0, x1\n"
    "ldaxp x2, x3, [sp]\n"
    "cbz x0, 1f\n"
    "brk #1\n"
    "1: ldp x29, x30, [sp], #16\n"
    "ret\n"
    ".org 0x100\n"
    "second: fadd d0, d1, d2\n"  // a NaN check, whose slow way is a private helper of the object
    "add x0, x0, #1\n"
    "ret\n"
    ".org 0x800\n"
    "elsewhere: nop\n"
    "ret\n";

struct Compiled {
    fs::path folder;
    std::vector<recomp::BatchStats> stats;
};

Compiled compile_source(recomp::ObjectFormat format, std::vector<std::vector<std::uint64_t>> batch_starts,
                        std::uint64_t part_bytes = recomp::Batch::kDefaultPartBytes) {
    static const auto bytes = testing::assemble_aarch64(kSource, kBase);
    static const loader::LinkedImage image = testing::image_of(kBase, bytes);
    std::unordered_set<std::uint64_t> starts;
    for (const auto& batch : batch_starts) starts.insert(batch.begin(), batch.end());
    std::unordered_map<std::uint64_t, std::uint64_t> redirects;
    std::unordered_set<std::uint64_t> probes = {kBase + 20};
    Compiled compiled{testing::scratch_folder("object"), {}};
    for (std::size_t i = 0; i < batch_starts.size(); ++i) {
        recomp::Batch batch;
        for (std::uint64_t start : batch_starts[i]) batch.functions.push_back(testing::function_range(start, 0x100));
        batch.linked = &image;
        batch.redirects = &redirects;
        batch.starts = &starts;
        batch.probes = &probes;
        batch.out = compiled.folder;
        batch.index = i;
        batch.verify = true;
        batch.format = format;
        batch.part_bytes = part_bytes;
        auto stats = recomp::compile_batch(batch);
        EXPECT_TRUE(stats.has_value()) << stats.error().message;
        if (stats) compiled.stats.push_back(*stats);
    }
    return compiled;
}

// (name, kind letter) of every symbol llvm-nm-19 lists; "U" for undefined.
std::set<std::pair<std::string, std::string>> symbols(const fs::path& object) {
    auto run = run_program({"llvm-nm-19", object.string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::set<std::pair<std::string, std::string>> result;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> parts{std::istream_iterator<std::string>(fields), {}};
        if (parts.size() >= 2) result.emplace(parts.back(), parts[parts.size() - 2]);
    }
    return result;
}

std::set<std::pair<std::string, std::string>> imports_and_exports(const fs::path& object) {
    std::set<std::pair<std::string, std::string>> kept;
    for (const auto& [name, kind] : symbols(object)) {
        // Section and file symbols of the format are not the contract's concern.
        if (kind == "U" || std::isupper(static_cast<unsigned char>(kind[0]))) kept.emplace(name, kind);
    }
    return kept;
}

std::set<std::pair<std::string, std::string>> expected_symbols(std::set<std::pair<std::string, std::string>> own) {
    for (std::string_view name : recomp::kRuntimeEntryNames) own.emplace(std::string(name), "U");
    return own;
}

TEST(BackendObject, ElfSymbolsAreTheContract) {
    Compiled compiled = compile_source(recomp::ObjectFormat::HostElf, {{kBase}, {kBase + 0x100}});
    // The table holds addresses, so a position-independent object keeps it in
    // .data.rel.ro: read-only once the loader has relocated it.
    EXPECT_EQ(imports_and_exports(compiled.folder / "guest0.obj"),
              expected_symbols({{"f_7100000000", "T"}, {"f_7100000100", "U"},
                                {"vantorel_table_0", "D"}, {"vantorel_table_0_len", "R"}}));
    ASSERT_EQ(compiled.stats.size(), 2u);
    const recomp::BatchStats& first = compiled.stats[0];
    EXPECT_EQ(first.functions, 1u);
    EXPECT_EQ(first.untranslated, (std::map<std::string, std::uint64_t>{{"LDAXP", 1}}));
    EXPECT_EQ(first.instructions, 11u);
    // The entry and the words after both calls, the SVC and the counter read.
    EXPECT_EQ(first.resume_points, 5u);
}

TEST(BackendObject, PartsCombineIntoTheSameContract) {
    // One part per function: the combined object defines both functions and
    // the table, imports only the runtime, and counts as one object did.
    Compiled whole = compile_source(recomp::ObjectFormat::HostElf, {{kBase, kBase + 0x100}});
    Compiled parts = compile_source(recomp::ObjectFormat::HostElf, {{kBase, kBase + 0x100}}, 1);
    const auto expected = expected_symbols({{"f_7100000000", "T"}, {"f_7100000100", "T"},
                                            {"vantorel_table_0", "D"}, {"vantorel_table_0_len", "R"}});
    EXPECT_EQ(imports_and_exports(whole.folder / "guest0.obj"), expected);
    EXPECT_EQ(imports_and_exports(parts.folder / "guest0.obj"), expected);
    ASSERT_EQ(parts.stats.size(), 1u);
    recomp::BatchStats counted = parts.stats[0];
    EXPECT_EQ(counted.object_bytes, fs::file_size(parts.folder / "guest0.obj"));
    counted.object_bytes = whole.stats[0].object_bytes;
    EXPECT_EQ(counted, whole.stats[0]);
    // Nothing but the object is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(parts.folder), fs::directory_iterator()), 1);
}

TEST(BackendObject, TablesListTheRowsAndAnEmptyBatchHasNone) {
    const auto bytes = testing::assemble_aarch64(kSource, kBase);
    const loader::LinkedImage image = testing::image_of(kBase, bytes);
    auto code = testing::LoadedCode::compile(
        image, {{testing::function_range(kBase, 0x100)}, {}, {testing::function_range(kBase + 0x100, 0x100)}},
        testing::scratch_folder("tables"));
    ASSERT_EQ(code.rows().size(), 2u);
    EXPECT_EQ(code.rows()[0].addr, kBase);
    EXPECT_EQ(code.rows()[0].len, 0x100u);
    EXPECT_EQ(code.rows()[1].addr, kBase + 0x100);
    EXPECT_NE(code.rows()[0].function, code.rows()[1].function);
    const recomp::BatchStats& empty = code.stats[1];
    EXPECT_EQ(empty.functions + empty.instructions + empty.resume_points, 0u);
    EXPECT_TRUE(empty.untranslated.empty());
    EXPECT_GT(empty.object_bytes, 0u);
}

TEST(BackendObject, RangesSharingAStartShareOneFunction) {
    // An empty unwind record right before a function: both rows name one host
    // function, compiled from the longer range, and every later function is compiled.
    const auto bytes = testing::assemble_aarch64(kSource, kBase);
    const loader::LinkedImage image = testing::image_of(kBase, bytes);
    auto code = testing::LoadedCode::compile(
        image,
        {{testing::function_range(kBase, 0), testing::function_range(kBase, 0x100),
          testing::function_range(kBase + 0x100, 0x100)}},
        testing::scratch_folder("shared-start"));
    ASSERT_EQ(code.rows().size(), 3u);
    EXPECT_EQ(code.rows()[0].function, code.rows()[1].function);
    EXPECT_NE(code.rows()[1].function, code.rows()[2].function);
    EXPECT_GT(code.stats[0].instructions, 0u);
}

TEST(BackendObject, CoffObjectsLinkIntoADll) {
    Compiled compiled = compile_source(recomp::ObjectFormat::WindowsCoff, {{kBase}, {kBase + 0x100}});
    auto header = run_program({"llvm-readobj-19", "--file-headers", (compiled.folder / "guest0.obj").string()});
    EXPECT_NE(header.out.find("COFF-x86-64"), std::string::npos) << header.out;
    auto own = imports_and_exports(compiled.folder / "guest1.obj");
    EXPECT_TRUE(own.count({"f_7100000100", "T"}));
    EXPECT_TRUE(own.count({"vantorel_table_1", "R"}));

    // An object that defines the nine entry points, then a DLL of all three.
    std::string runtime = ".text\n";
    for (std::string_view name : recomp::kRuntimeEntryNames) runtime += fmt::format(".globl {0}\n{0}:\nret\n", name);
    // Objects with floating-point code refer to the MSVC marker symbol, which
    // the C runtime (or Rust's builtins) defines.
    runtime += ".data\n.globl _fltused\n_fltused:\n.long 0\n";
    std::ofstream(compiled.folder / "runtime.s") << runtime;
    auto assembled = run_program({"llvm-mc-19", "-triple=x86_64-pc-windows-msvc", "-filetype=obj", "-o",
                                  (compiled.folder / "runtime.obj").string(), (compiled.folder / "runtime.s").string()});
    ASSERT_EQ(assembled.exit_code, 0) << assembled.err;
    auto linked = run_program({"lld-link-19", "/dll", "/noentry", "/out:" + (compiled.folder / "guest.dll").string(),
                               (compiled.folder / "guest0.obj").string(), (compiled.folder / "guest1.obj").string(),
                               (compiled.folder / "runtime.obj").string()});
    EXPECT_EQ(linked.exit_code, 0) << linked.out << linked.err;

    // The same functions as one batch in two parts combined into one object.
    Compiled parts = compile_source(recomp::ObjectFormat::WindowsCoff, {{kBase, kBase + 0x100}}, 1);
    auto combined = run_program({"lld-link-19", "/dll", "/noentry", "/out:" + (parts.folder / "guest.dll").string(),
                                 (parts.folder / "guest0.obj").string(), (compiled.folder / "runtime.obj").string(),
                                 "/export:vantorel_table_0", "/export:f_7100000100"});
    EXPECT_EQ(combined.exit_code, 0) << combined.out << combined.err;
}

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

TEST(BackendObject, ThreadsWriteTheSameBytesAsOneAfterAnother) {
    auto image = loader::load_exefs(VANTOREL_FIXTURES_DIR "/example");
    ASSERT_TRUE(image.has_value());
    auto discovered = analysis::discover_functions(*image);
    ASSERT_TRUE(discovered.has_value());
    const auto& functions = discovered->functions;
    constexpr std::size_t kBatches = 8;
    std::unordered_set<std::uint64_t> starts;
    for (const auto& f : functions) starts.insert(f.start);
    std::unordered_map<std::uint64_t, std::uint64_t> redirects;
    std::unordered_set<std::uint64_t> probes;
    auto make_batches = [&](const fs::path& out) {
        std::vector<recomp::Batch> batches(kBatches);
        for (std::size_t i = 0; i < kBatches; ++i) {
            batches[i].linked = &*image;
            batches[i].redirects = &redirects;
            batches[i].starts = &starts;
            batches[i].probes = &probes;
            batches[i].out = out;
            batches[i].index = i;
        }
        for (std::size_t i = 0; i < functions.size(); ++i) batches[i * kBatches / functions.size()].functions.push_back(functions[i]);
        return batches;
    };
    const fs::path serial = testing::scratch_folder("serial");
    const fs::path parallel = testing::scratch_folder("parallel");
    for (const recomp::Batch& batch : make_batches(serial)) ASSERT_TRUE(recomp::compile_batch(batch).has_value());
    {
        const std::vector<recomp::Batch> batches = make_batches(parallel);
        std::vector<std::thread> threads;
        for (const recomp::Batch& batch : batches) {
            threads.emplace_back([&batch] { EXPECT_TRUE(recomp::compile_batch(batch).has_value()); });
        }
        for (auto& thread : threads) thread.join();
    }
    for (std::size_t i = 0; i < kBatches; ++i) {
        const auto name = recomp::object_file_name(i);
        const auto bytes = file_bytes(serial / name);
        EXPECT_FALSE(bytes.empty());
        EXPECT_TRUE(bytes == file_bytes(parallel / name)) << name;
    }
}

}  // namespace
}  // namespace vantorel
