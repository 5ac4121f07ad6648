/*
 * Disassembles AArch64 instruction words by running llvm-mc-19 as a child process, returning each
 * word's printed text, or nothing when llvm-mc rejects the encoding. llvm_mc_disassemble cuts the
 * input into chunks and runs disassemble_chunk for each on its own thread, then joins the results
 * in input order. Each chunk is written to a temporary file with one line per word. Standard error
 * is scanned for invalid-encoding reports by input line. The remaining words are then matched, in
 * order, to the lines of standard output.
 */
#include "llvm_mc.hpp"

#include <algorithm>
#include <cstdio>
#include <future>
#include <cstdlib>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <unistd.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "analysis/decode.hpp"
#include "run_program.hpp"

namespace vantorel::testing {
namespace {

// Cuts off a trailing "//" comment, turns each run of tabs and spaces into one space, and drops
// leading and trailing blanks. For example, "\tldr\tx0, [x1]  // x" becomes "ldr x0, [x1]".
std::string collapse_blanks(std::string_view line) {
    line = line.substr(0, line.find("//"));
    std::string out;
    for (char c : line) {
        if (c == '\t' || c == ' ') {
            if (!out.empty() && out.back() != ' ') out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace

namespace {

std::vector<std::optional<std::string>> disassemble_chunk(std::span<const std::uint32_t> words) {
    // mkstemp replaces the trailing XXXXXX in place through `path`, so path_text holds the real
    // name afterwards. Its length is later used to step past the file name in error lines.
    std::string path_text = ::testing::TempDir() + "vantorel-llvm-mc-XXXXXX";
    char* path = path_text.data();
    const int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    {
        std::string text;
        text.reserve(words.size() * 20);
        for (std::uint32_t w : words) {
            // Bytes go lowest first, one word per line, so input line k+1 holds word k.
            text += fmt::format("{:#04x} {:#04x} {:#04x} {:#04x}\n", w & 0xff, (w >> 8) & 0xff,
                                (w >> 16) & 0xff, w >> 24);
        }
        if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("writing the llvm-mc input failed");
        }
        close(fd);
    }
    const ProgramRun run = run_program({"llvm-mc-19", "--disassemble", "-triple=aarch64",
                                        "-mattr=" + std::string(analysis::kGuestFeatures),
                                        "-M", "no-aliases", path});
    unlink(path);
    // Only a non-zero exit with no output at all counts as failure, since invalid words are
    // reported while the valid ones still print.
    if (run.exit_code != 0 && run.out.empty()) throw std::runtime_error("llvm-mc failed: " + run.err);

    // Invalid words are reported on standard error by their input line.
    std::set<std::size_t> invalid_lines;
    std::istringstream errors(run.err);
    for (std::string line; std::getline(errors, line);) {
        if (line.find("invalid instruction encoding") == std::string::npos) continue;
        // The search starts after the file name so that a colon inside the path is not taken. The
        // number after it is the 1-based input line, made into a 0-based word index.
        const std::size_t colon = line.find(':', path_text.size());
        invalid_lines.insert(std::strtoull(line.c_str() + colon + 1, nullptr, 10) - 1);
    }
    std::vector<std::optional<std::string>> result(words.size());
    std::istringstream out(run.out);
    std::string line;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (invalid_lines.count(i)) continue;
        // Lines naming the .text section are skipped. Running out of output before every valid
        // word has a line is an error.
        do {
            if (!std::getline(out, line)) throw std::runtime_error("llvm-mc printed too few lines");
        } while (line.find(".text") != std::string::npos);
        result[i] = collapse_blanks(line);
    }
    return result;
}

}  // namespace

// For example, 600,000 words make three chunks of 250,000, 250,000 and 100,000, each run as its
// own llvm-mc process.
std::vector<std::optional<std::string>> llvm_mc_disassemble(std::span<const std::uint32_t> words) {
    // llvm-mc reports every invalid word on its own line of standard error, which
    // makes large inputs slow; a few processes share the work.
    constexpr std::size_t kChunk = 250'000;
    std::vector<std::future<std::vector<std::optional<std::string>>>> parts;
    for (std::size_t start = 0; start < words.size(); start += kChunk) {
        parts.push_back(std::async(std::launch::async, disassemble_chunk,
                                   words.subspan(start, std::min(kChunk, words.size() - start))));
    }
    std::vector<std::optional<std::string>> result;
    result.reserve(words.size());
    for (auto& part : parts) {
        // get() is called in launch order, so results keep input order. An exception thrown in any
        // chunk is rethrown here.
        for (auto& line : part.get()) result.push_back(std::move(line));
    }
    return result;
}

}  // namespace vantorel::testing
