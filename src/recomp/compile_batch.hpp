// One compiler thread of `recompile`: a batch of functions to one object file
// with its entry table, and the counts of what it compiled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "analysis/discovery.hpp"
#include "common/error.hpp"
#include "loader/link.hpp"
#include "recomp/object_state.hpp"

namespace vantorel::recomp {

// The input of one thread; read-only and shared between threads.
struct Batch {
    std::vector<analysis::FunctionRange> functions;  // sorted by start, may be empty
    const loader::LinkedImage* linked = nullptr;
    const std::unordered_map<std::uint64_t, std::uint64_t>* redirects = nullptr;  // PLT stub -> target
    const std::unordered_set<std::uint64_t>* starts = nullptr;  // every compiled function start
    const std::unordered_set<std::uint64_t>* probes = nullptr;
    std::filesystem::path out;
    std::uint64_t index = 0;
    bool verify = false;
    ObjectFormat format = ObjectFormat::HostElf;
    Pipeline pipeline = Pipeline::Light;
    // A batch whose functions span more guest bytes than this is compiled in
    // parts of about this size, each with its own code generator state, and
    // the parts' objects are combined into the batch's one object: the memory
    // of a thread then stays that of one part.
    std::uint64_t part_bytes = kDefaultPartBytes;

    static constexpr std::uint64_t kDefaultPartBytes = 256 * 1024;
};

struct BatchStats {
    std::uint64_t functions = 0;
    std::uint64_t instructions = 0;
    std::uint64_t resume_points = 0;
    std::map<std::string, std::uint64_t> untranslated;  // mnemonic or "(undecodable)"
    std::uint64_t object_bytes = 0;

    friend bool operator==(const BatchStats&, const BatchStats&) = default;
};

// Compiles the batch and writes out/guest{index}.obj; the first error ends it.
Result<BatchStats> compile_batch(const Batch& batch);

}  // namespace vantorel::recomp
