/*
 * Assembles test lines with llvm-mc and gives one instruction word per line. The lines go to a
 * temporary .s file named with the process id. llvm-mc runs once over all of them with
 * -show-encoding, and the file is then deleted. Each "encoding: [...]" line of its output becomes
 * a word.
 */
#include "assemble.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "run_program.hpp"

namespace vantorel::testing {
namespace {

// "// encoding: [0xe0,0x43,0x00,0x91]" -> 0x910043e0
std::uint32_t parse_encoding(const std::string& line, std::size_t at) {
    std::size_t open = line.find('[', at), close = line.find(']', at);
    // The bytes between the brackets come least significant first, so each next byte is shifted 8
    // bits further left.
    std::stringstream bytes(line.substr(open + 1, close - open - 1));
    std::uint32_t word = 0;
    std::string byte;
    for (int shift = 0; std::getline(bytes, byte, ','); shift += 8) {
        word |= std::uint32_t(std::stoul(byte, nullptr, 16)) << shift;
    }
    return word;
}

}  // namespace

std::vector<std::uint32_t> assemble(const std::vector<std::string>& lines) {
    auto path = std::filesystem::temp_directory_path() / ("vantorel-lift-" + std::to_string(getpid()) + ".s");
    {
        std::ofstream source(path);
        for (const std::string& line : lines) source << line << '\n';
    }
    ProgramRun run = run_program({VANTOREL_LLVM_MC, "-triple=aarch64",
                                  "-mattr=+v8.5a,+lse,+rcpc-immo,+crc,+crypto,+dotprod,+fullfp16,+fp16fml",
                                  "-show-encoding", path.string()});
    std::filesystem::remove(path);
    // The file is already removed here, so a rejected line leaves nothing behind; llvm-mc's stderr
    // goes into the message.
    if (run.exit_code != 0) throw std::runtime_error("llvm-mc failed: " + run.err);
    std::vector<std::uint32_t> words;
    std::stringstream out(run.out);
    for (std::string line; std::getline(out, line);) {
        std::size_t at = line.find("encoding: [");
        if (at != std::string::npos) words.push_back(parse_encoding(line, at));
    }
    // A line with no encoding, or with more than one, would break the pairing by index that
    // callers rely on.
    if (words.size() != lines.size()) {
        throw std::runtime_error("llvm-mc gave " + std::to_string(words.size()) + " encodings for " +
                                 std::to_string(lines.size()) + " lines");
    }
    return words;
}

}  // namespace vantorel::testing
