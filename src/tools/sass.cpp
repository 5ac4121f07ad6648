// `sass`: lists one dumped program file, its SPH as words and each instruction up
// to and including the closing self-branch, decoded.
#include <cstring>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "common/debug_text.hpp"
#include "common/files.hpp"
#include "common/output.hpp"
#include "gpu/program_framing.hpp"
#include "gpu/sass_text.hpp"
#include "tools/handlers.hpp"

namespace vantorel::tools {
namespace {

std::string sph_text(std::span<const std::uint8_t> file, gpu::Stage stage) {
    // Compute programs have no SPH, and a file too short to hold one prints the same text instead
    // of reading past its end. Otherwise each 4-byte step becomes one 8-digit hex word.
    if (stage == gpu::Stage::Compute || file.size() < gpu::kSphSize) return "none (compute)";
    std::string text;
    for (std::size_t at = 0; at < gpu::kSphSize; at += 4) {
        std::uint32_t word;
        std::memcpy(&word, file.data() + at, sizeof word);
        fmt::format_to(std::back_inserter(text), "{}{:08x}", at == 0 ? "" : " ", word);
    }
    return text;
}

// "@P3 ", "@!P0 ", or nothing for the always-true P7.
std::string predicate_text(const gpu::InstructionWord& word) {
    const gpu::Pred pred = gpu::instruction_predicate(word);
    // A default-constructed predicate is the always-true one, which the listing leaves unprinted.
    if (pred == gpu::Pred{}) return "";
    return fmt::format("@{}P{} ", pred.not_ ? "!" : "", pred.reg);
}

}  // namespace

Outcome run_sass(const Sass& args) {
    auto file = read_file(args.file);
    if (!file) return tl::unexpected(file.error());
    const std::span<const std::uint8_t> bytes(*file);
    const gpu::Stage stage = gpu::sph_stage(bytes);
    print_out("sph {}\n", sph_text(bytes, stage));
    // The SPH line is already printed before this search, so a file without a closing self-branch
    // still shows it before failing.
    const auto code = gpu::find_program_end(gpu::skip_sph(bytes));
    if (!code) return fail("no closing self-branch");
    std::string listing;
    std::size_t offset = 0;
    // Offsets count from the first instruction after the SPH, one word size per instruction. The
    // whole listing is built first and written in one call.
    for (const gpu::InstructionWord w : gpu::instruction_words(*code)) {
        auto line = std::back_inserter(listing);
        if (const auto inst = gpu::decode_sass(w))
            fmt::format_to(line, "{:#06x} {}{}\n", offset, predicate_text(w), debug_text(*inst));
        else
            fmt::format_to(line, "{:#06x} {}unknown {:016x}{:016x}\n", offset, predicate_text(w), w.hi, w.lo);
        offset += gpu::kWordSize;
    }
    write_or_die(stdout, listing);
    return true;
}

}  // namespace vantorel::tools
