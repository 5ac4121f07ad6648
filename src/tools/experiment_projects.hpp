// The workspaces `experiment` writes: the sample as Rust source crates, or as
// one object file, each with a `harness` program that links it with the runtime
// crate alone and hands a static table of its entries to the runtime.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "recomp/function_context.hpp"
#include "tools/experiment.hpp"

namespace vantorel::tools {

// The name the native report line gives the code generator.
inline constexpr std::string_view kNativeGeneratorName = "LLVM";

struct NativeProject {
    std::uint64_t object_bytes = 0;
    double seconds = 0;  // compiling and emitting the object
};

// The three questions the function writers ask, answered from the sample: guest
// words of its image, calls redirected through PLT stubs (known when a sampled
// function starts at the target), and no probes.
recomp::GuestQuestions sample_questions(const Sample& sample);

// Writes crates g0, g1, ... (`per_file` functions per file f{j}.rs, `files_per_crate`
// files per crate, 0 counting as 1), the workspace manifest and the harness.
// A function chosen more than once is written once. Returns the bytes of the f{j}.rs files.
Result<std::uint64_t> write_rust_project(const Sample& sample, const std::filesystem::path& out,
                                         std::uint64_t per_file, std::uint64_t files_per_crate,
                                         std::uint8_t opt_level);

// Compiles the sample on the calling thread into out/guest.obj and writes the
// workspace whose harness links it.
Result<NativeProject> write_native_project(const Sample& sample, const std::filesystem::path& out, bool verify);

}  // namespace vantorel::tools
