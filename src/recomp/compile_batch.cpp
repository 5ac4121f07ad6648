// The body of one compiler thread: declarations, then per function the graph,
// the counting pass and the function itself, streamed into one object file.
#include "recomp/compile_batch.hpp"

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "analysis/cfg.hpp"
#include "analysis/decode.hpp"
#include "recomp/compile_function.hpp"
#include "recomp/lift.hpp"

namespace vantorel::recomp {

namespace {

std::uint32_t read_guest_word(const loader::LinkedImage& linked, std::uint64_t address) {
    auto bytes = loader::guest_bytes(linked, address, 4);
    if (!bytes) return 0;
    const auto& b = *bytes;
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

void count_words(const analysis::Cfg& cfg, const GuestQuestions& questions, BatchStats& stats) {
    for (const auto& [start, length] : cfg.blocks) {
        const std::uint64_t words = start + length < start ? 0 : (length + 3) / 4;
        for (std::uint64_t i = 0; i < words; ++i) {
            const std::uint64_t address = start + 4 * i;
            ++stats.instructions;
            const std::uint32_t word = questions.read_word(address);
            if (lift_word(word, address).kind != OpKind::Unhandled) continue;
            auto decoded = analysis::decode_a64(word);
            std::string name = decoded ? std::string(analysis::mnemonic_name(decoded->mnemonic))
                                       : std::string("(undecodable)");
            ++stats.untranslated[name];
        }
    }
}

Result<void> write_replacing(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        if (!file) return tl::unexpected(last_io_error());
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        file.close();
        if (!file) return tl::unexpected(last_io_error());
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        return tl::unexpected(io_error(error.value()));
    }
    return {};
}

// Ranges that share a start (an empty unwind record right before a function) share
// one host function, compiled from the longest of them.
const analysis::FunctionRange& widest_at(const std::vector<analysis::FunctionRange>& functions,
                                         std::size_t i) {
    std::size_t first = i, last = i;
    while (first > 0 && functions[first - 1].start == functions[i].start) --first;
    while (last + 1 < functions.size() && functions[last + 1].start == functions[i].start) ++last;
    const analysis::FunctionRange* widest = &functions[first];
    for (std::size_t k = first; k <= last; ++k)
        if (functions[k].len > widest->len) widest = &functions[k];
    return *widest;
}

}  // namespace

Result<BatchStats> compile_batch(const Batch& batch) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    ranges.reserve(batch.functions.size());
    for (const auto& function : batch.functions) ranges.emplace_back(function.start, function.len);

    CodegenOptions options{batch.verify, batch.format, batch.pipeline};
    auto state = declare_runtime_imports(ranges, options);
    if (!state) return tl::unexpected(state.error());

    const loader::LinkedImage& linked = *batch.linked;
    GuestQuestions questions;
    questions.read_word = [&](std::uint64_t address) { return read_guest_word(linked, address); };
    questions.resolve = [&](std::uint64_t address) {
        if (batch.redirects != nullptr) {
            auto found = batch.redirects->find(address);
            if (found != batch.redirects->end()) address = found->second;
        }
        const bool known = batch.starts != nullptr && batch.starts->count(address) != 0;
        return Resolved{known, address};
    };
    questions.is_probe = [&](std::uint64_t address) {
        return batch.probes != nullptr && batch.probes->count(address) != 0;
    };

    BatchStats stats;
    stats.functions = batch.functions.size();
    // Every function must lie in a module before anything is compiled.
    for (const auto& function : batch.functions) {
        if (loader::module_at(linked, function.start) == nullptr) return fail("function outside every module");
    }
    auto define = define_entry_tables(*state, batch.index);
    if (!define) return tl::unexpected(define.error());

    BodySource source = [&](ObjectState& object, std::size_t i) -> Result<void> {
        const analysis::FunctionRange& function = widest_at(batch.functions, i);
        const loader::LinkedModule* module = loader::module_at(linked, function.start);
        const analysis::Cfg cfg = analysis::build_cfg(module->module.image, module->base, function);
        count_words(cfg, questions, stats);
        auto compiled = compile_function(object, function, cfg, questions);
        if (!compiled) return fail(fmt::format("{:#x}: {}", function.start, compiled.error().message));
        stats.resume_points = object.resume_points;
        return {};
    };
    auto bytes = emit_object(std::move(*state), source);
    if (!bytes) return tl::unexpected(bytes.error());
    auto written = write_replacing(batch.out / object_file_name(batch.index), *bytes);
    if (!written) return tl::unexpected(written.error());
    stats.object_bytes = bytes->size();
    return stats;
}

}  // namespace vantorel::recomp
