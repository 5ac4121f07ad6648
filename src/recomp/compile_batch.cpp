// The body of one compiler thread: declarations, then per function the graph,
// the counting pass and the function itself, streamed into one object file.
#include "recomp/compile_batch.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "analysis/cfg.hpp"
#include "analysis/decode.hpp"
#include "common/bytes.hpp"
#include "common/files.hpp"
#include "recomp/compile_function.hpp"
#include "recomp/lift.hpp"
#include "recomp/object_merge.hpp"

namespace vantorel::recomp {

namespace {

std::uint32_t read_guest_word(const loader::LinkedImage& linked, std::uint64_t address) {
    auto bytes = loader::guest_bytes(linked, address, 4);
    if (!bytes) return 0;
    return load_le32(bytes->data());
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

namespace {

// A run of the batch's functions, [first, last), compiled as one part.
struct Part {
    std::size_t first;
    std::size_t last;
};

// Cuts the functions into parts of at least `part_bytes` guest bytes (the last
// may be smaller); ranges that share a start share a host function and stay
// in one part.
std::vector<Part> cut_parts(const std::vector<analysis::FunctionRange>& functions, std::uint64_t part_bytes) {
    std::vector<Part> parts;
    std::size_t first = 0;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < functions.size(); ++i) {
        const bool same_start = i > first && functions[i].start == functions[i - 1].start;
        if (bytes >= part_bytes && !same_start) {
            parts.push_back({first, i});
            first = i;
            bytes = 0;
        }
        bytes += functions[i].len;
    }
    if (first < functions.size() || parts.empty()) parts.push_back({first, functions.size()});
    return parts;
}

// The compilation of one batch: the questions about the image, the counts,
// and the object of each part.
class BatchCompiler {
public:
    explicit BatchCompiler(const Batch& batch) : batch_(batch), linked_(*batch.linked) {
        questions_.read_word = [this](std::uint64_t address) { return read_guest_word(linked_, address); };
        questions_.resolve = [this](std::uint64_t address) {
            if (batch_.redirects != nullptr) {
                auto found = batch_.redirects->find(address);
                if (found != batch_.redirects->end()) address = found->second;
            }
            const bool known = batch_.starts != nullptr && batch_.starts->count(address) != 0;
            return Resolved{known, address};
        };
        questions_.is_probe = [this](std::uint64_t address) {
            return batch_.probes != nullptr && batch_.probes->count(address) != 0;
        };
        stats_.functions = batch.functions.size();
    }
    BatchCompiler(const BatchCompiler&) = delete;  // the questions refer to this object
    BatchCompiler& operator=(const BatchCompiler&) = delete;

    // The object of the functions of `part`, with the entry tables of those
    // functions when `with_tables` (a batch compiled as one part).
    Result<std::vector<std::uint8_t>> compile_part(const Part& part, bool with_tables) {
        auto state = declare_runtime_imports(ranges_of(part), options());
        if (!state) return tl::unexpected(state.error());
        if (with_tables) {
            auto define = define_entry_tables(*state, batch_.index);
            if (!define) return tl::unexpected(define.error());
        }
        const std::uint64_t resume_base = stats_.resume_points;
        BodySource source = [&](ObjectState& object, std::size_t i) -> Result<void> {
            const analysis::FunctionRange& function = widest_at(batch_.functions, part.first + i);
            const loader::LinkedModule* module = loader::module_at(linked_, function.start);
            const analysis::Cfg cfg = analysis::build_cfg(module->module.image, module->base, function);
            count_words(cfg, questions_, stats_);
            auto compiled = compile_function(object, function, cfg, questions_);
            if (!compiled) return fail(fmt::format("{:#x}: {}", function.start, compiled.error().message));
            stats_.resume_points = resume_base + object.resume_points;
            return {};
        };
        return emit_object(std::move(*state), source);
    }

    // The entry tables alone, over every function of the batch.
    Result<std::vector<std::uint8_t>> compile_tables() {
        auto state = declare_runtime_imports(ranges_of({0, batch_.functions.size()}), options());
        if (!state) return tl::unexpected(state.error());
        auto define = define_entry_tables(*state, batch_.index);
        if (!define) return tl::unexpected(define.error());
        return emit_object(std::move(*state));
    }

    BatchStats& stats() { return stats_; }

private:
    CodegenOptions options() const { return CodegenOptions{batch_.verify, batch_.format, batch_.pipeline}; }

    // The (start, length) pairs of the part's functions, in batch order.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_of(const Part& part) const {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
        ranges.reserve(part.last - part.first);
        for (std::size_t i = part.first; i < part.last; ++i) {
            ranges.emplace_back(batch_.functions[i].start, batch_.functions[i].len);
        }
        return ranges;
    }

    const Batch& batch_;
    const loader::LinkedImage& linked_;
    GuestQuestions questions_;
    BatchStats stats_;
};

// Part objects written beside the batch's object; removed when they go out of scope.
class PartFiles {
public:
    explicit PartFiles(std::filesystem::path object) : object_(std::move(object)) {}
    PartFiles(const PartFiles&) = delete;
    PartFiles& operator=(const PartFiles&) = delete;
    ~PartFiles() {
        std::error_code ignored;
        for (const auto& path : paths_) std::filesystem::remove(path, ignored);
    }

    Result<void> add(const std::vector<std::uint8_t>& bytes) {
        std::filesystem::path path = object_;
        path += fmt::format(".piece{}", paths_.size());
        paths_.push_back(path);
        return write_file(path, bytes);
    }

    const std::vector<std::filesystem::path>& paths() const { return paths_; }

private:
    std::filesystem::path object_;
    std::vector<std::filesystem::path> paths_;
};

Result<void> merge_parts(ObjectFormat format, const PartFiles& parts, const std::filesystem::path& out) {
    if (format == ObjectFormat::WindowsCoff) return merge_coff_objects(parts.paths(), out);
    return merge_elf_objects(parts.paths(), out);
}

}  // namespace

Result<BatchStats> compile_batch(const Batch& batch) {
    // Every function must lie in a module before anything is compiled.
    for (const auto& function : batch.functions) {
        if (loader::module_at(*batch.linked, function.start) == nullptr) return fail("function outside every module");
    }
    BatchCompiler compiler(batch);
    const std::filesystem::path object = batch.out / object_file_name(batch.index);
    const std::vector<Part> parts = cut_parts(batch.functions, batch.part_bytes);

    if (parts.size() == 1) {
        auto bytes = compiler.compile_part(parts.front(), true);
        if (!bytes) return tl::unexpected(bytes.error());
        auto written = write_file(object, *bytes);
        if (!written) return tl::unexpected(written.error());
        compiler.stats().object_bytes = bytes->size();
        return compiler.stats();
    }

    PartFiles files(object);
    for (const Part& part : parts) {
        auto bytes = compiler.compile_part(part, false);
        if (!bytes) return tl::unexpected(bytes.error());
        auto written = files.add(*bytes);
        if (!written) return tl::unexpected(written.error());
    }
    auto tables = compiler.compile_tables();
    if (!tables) return tl::unexpected(tables.error());
    auto written = files.add(*tables);
    if (!written) return tl::unexpected(written.error());

    auto merged = merge_parts(batch.format, files, object);
    if (!merged) return tl::unexpected(merged.error());
    std::error_code error;
    const auto size = std::filesystem::file_size(object, error);
    if (error) return tl::unexpected(io_error(error.value()));
    compiler.stats().object_bytes = size;
    return compiler.stats();
}

}  // namespace vantorel::recomp
