/*
 * Selects vertex and pixel programs from a shader inventory and turns each into a ProbeProgram.
 * load_program_set reads the inventory, and choose_programs walks it in ascending key order,
 * keeping a count per stage. translate_for_probe translates a program; when the module reports
 * jump tables, it translates it again with their targets. straight_line then scans the raw code
 * for a backward jump using ControlScan, whose overload std::visit picks for each control-op kind.
 */
#include "tools/vk_probe/program_set.hpp"

#include <variant>

#include "gpu/program_framing.hpp"
#include "gpu/sass.hpp"

namespace vantorel::tools::vk_probe {
namespace {

// A BRA with exactly this offset is never counted as a backward jump, whatever index it sits at.
constexpr std::int64_t kSelfBranchOffset = -16;

// Holds the index of the current instruction word and a reference to the BRX targets; it lives for
// one loop turn of straight_line, inside the lifetime of the optional it refers to.
struct ControlScan {
    std::int64_t index;
    const std::optional<std::set<std::uint64_t>>& targets;

    bool backward(const gpu::ControlOp::Bra& bra) const {
        if (bra.offset == kSelfBranchOffset) return false;
        // The offset counts from the word after the branch, so the target index is (W * index +
        // offset + W) / W for word size W; index 5 with offset -3W gives 3, which is backward, and
        // offset 0 gives 6, which is not.
        const std::int64_t target = (std::int64_t(gpu::kWordSize) * index + bra.offset + std::int64_t(gpu::kWordSize)) /
                                    std::int64_t(gpu::kWordSize);
        // A target equal to the branch's own index also counts as backward.
        return target <= index;
    }
    bool backward(const gpu::ControlOp::Brx&) const {
        // Without known targets a BRX is assumed to jump back.
        if (!targets) return true;
        // The set is ordered, so begin() is the smallest target; an empty set never counts as
        // backward.
        return !targets->empty() && std::int64_t(*targets->begin()) <= index;
    }
    template <class Other>
    bool backward(const Other&) const {
        return false;
    }
};

std::optional<ProbeProgram> translate_for_probe(const gpu::ShaderProgram& program, const Translator& translate) {
    auto module = translate(program.code, gpu::TranslateOptions{});
    if (!module) return std::nullopt;
    // Stays empty when no jump tables were found, which makes every BRX count as backward in
    // straight_line.
    std::optional<std::set<std::uint64_t>> targets;
    if (module->jump_tables && !module->jump_tables->empty()) {
        gpu::TranslateOptions options;
        options.jump_targets = gpu::jump_table_targets(program, *module->jump_tables);
        targets = options.jump_targets;
        module = translate(program.code, options);
        // A failure of the second translation also leaves the program out.
        if (!module) return std::nullopt;
    }
    const bool straight = straight_line(program.code, targets);
    return ProbeProgram{std::move(*module), straight};
}

}  // namespace

bool straight_line(gpu::ByteView program, const std::optional<std::set<std::uint64_t>>& targets) {
    // A program no longer than the header leaves no code, so it counts as straight-line.
    const gpu::ByteView code = program.size() > gpu::kSphSize ? program.subspan(gpu::kSphSize) : gpu::ByteView{};
    const gpu::InstructionWords words = gpu::instruction_words(code);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const gpu::InstructionWord word = words[i];
        const auto decoded = gpu::decode_sass(word);
        // Words that do not decode, or decode to something other than a control op, never make the
        // result false.
        if (!decoded) continue;
        const auto* control = std::get_if<gpu::ControlOp>(&decoded->value);
        if (!control) continue;
        const ControlScan scan{std::int64_t(i), targets};
        if (std::visit([&](const auto& op) { return scan.backward(op); }, control->value)) return false;
    }
    return true;
}

std::vector<ProbeProgram> choose_programs(const std::map<gpu::ProgramKey, gpu::ShaderProgram>& inventory,
                                          std::uint64_t limit, const Translator& translate) {
    std::map<gpu::Stage, std::uint64_t> taken;
    std::vector<ProbeProgram> programs;
    for (const auto& [key, program] : inventory) {
        if (program.stage != gpu::Stage::Vertex && program.stage != gpu::Stage::Pixel) continue;
        // The limit is checked before translating, so once a stage holds limit programs its
        // remaining ones are not translated at all; a limit of 0 keeps nothing.
        if (taken[program.stage] >= limit) continue;
        auto chosen = translate_for_probe(program, translate);
        if (!chosen) continue;
        ++taken[program.stage];
        programs.push_back(std::move(*chosen));
    }
    return programs;
}

Result<std::vector<ProbeProgram>> load_program_set(const std::filesystem::path& zip, std::uint64_t limit) {
    auto inventory = gpu::inventory_shader_blobs(zip);
    if (!inventory) return tl::unexpected(inventory.error());
    return choose_programs(*inventory, limit, gpu::emit_wgsl_module);
}

}  // namespace vantorel::tools::vk_probe
