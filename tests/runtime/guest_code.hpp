// Test helpers: guest code placed in a one-module image, compiled by the native
// back end, linked into a shared library and loaded, ready to run on the
// runtime core.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "analysis/discovery.hpp"
#include "loader/link.hpp"
#include "recomp/compile_batch.hpp"
#include "recomp/cpu_layout.hpp"

namespace vantorel::testing {

// An image with one module "main" at `base` holding `bytes`, padded to `size`.
loader::LinkedImage image_of(std::uint64_t base, std::span<const std::uint8_t> bytes,
                             std::uint64_t size = 0x10000);

// A function record with its start as its only entry unless entries are given.
analysis::FunctionRange function_range(std::uint64_t start, std::uint64_t len,
                                       std::vector<std::uint64_t> entries = {});

// A fresh folder under the build tree for one test's files.
std::filesystem::path scratch_folder(const std::string& name);

struct CompileSetup {
    std::unordered_map<std::uint64_t, std::uint64_t> redirects;
    std::unordered_set<std::uint64_t> probes;
    recomp::Pipeline pipeline = recomp::Pipeline::Light;
    bool verify = true;
    std::uint64_t part_bytes = recomp::Batch::kDefaultPartBytes;
};

// Compiled guest functions loaded into this process.
class LoadedCode {
public:
    // Compiles each batch to out/guest{i}.obj, links them into one shared
    // library and loads it. Throws std::runtime_error on any failure.
    static LoadedCode compile(const loader::LinkedImage& image,
                              const std::vector<std::vector<analysis::FunctionRange>>& batches,
                              const std::filesystem::path& out, const CompileSetup& setup = {});
    LoadedCode(LoadedCode&& other) noexcept;
    LoadedCode& operator=(LoadedCode&&) = delete;
    ~LoadedCode();

    const std::vector<recomp::Entry>& rows() const { return rows_; }
    std::vector<recomp::BatchStats> stats;
    // The host function of the guest function starting at `start`.
    recomp::Entry row(std::uint64_t start) const;

private:
    LoadedCode() = default;
    void* handle_ = nullptr;
    std::vector<recomp::Entry> rows_;
};

// What a guest program printed through the runtime core, and how it ended.
struct GuestRun {
    int exit_code = -1;
    std::string out;
    std::string fault;
};

// Loads an exefs folder, compiles every discovered function in `batches` batches
// (under scratch_folder(name)) and runs the guest from main's first instruction.
// Throws std::runtime_error on any failure before the run.
GuestRun run_exefs(const std::string& folder, std::size_t batches, const std::string& name,
                   std::uint64_t part_bytes = recomp::Batch::kDefaultPartBytes);

}  // namespace vantorel::testing
