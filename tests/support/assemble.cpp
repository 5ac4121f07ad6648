/*
 * Turns AArch64 assembly text into raw bytes by running two tools as child processes in a
 * temporary folder. The source is written to snippet.s, llvm-mc-19 makes an object, and ld.lld-19
 * links it as a flat binary whose .text starts at the requested base. The binary is then read
 * back. assemble_words reinterprets those bytes as 32-bit instruction words.
 */
#include "assemble.hpp"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "run_program.hpp"

namespace vantorel::testing {
namespace {

namespace fs = std::filesystem;

// Turns a nonzero exit into an exception carrying the tool's standard error, so a bad snippet
// fails with the assembler's own message.
void check(const ProgramRun& run, std::string_view what) {
    if (run.exit_code != 0) throw std::runtime_error(std::string(what) + " failed:\n" + run.err);
}

}  // namespace

std::vector<std::uint8_t> assemble_aarch64(std::string_view source, std::uint64_t base) {
    // The folder is named by process id, so parallel test processes never share files; calls
    // within one process reuse it.
    fs::path dir = fs::temp_directory_path() / ("vantorel-asm-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path text = dir / "snippet.s", object = dir / "snippet.o", binary = dir / "snippet.bin";
    std::ofstream(text) << ".text\n" << source << "\n";
    check(run_program({"llvm-mc-19", "-triple=aarch64",
                       "-mattr=+v8.5a,+lse,+rcpc-immo,+crc,+crypto,+dotprod,+fullfp16,+fp16fml",
                       "-filetype=obj", "-o", object.string(), text.string()}),
          "llvm-mc-19");
    char address[32];
    // -Ttext takes the base as text, so a base of 0x10000 becomes "0x10000".
    std::snprintf(address, sizeof address, "0x%llx", static_cast<unsigned long long>(base));
    check(run_program({"ld.lld-19", "--oformat=binary", "-e", "0", "-Ttext", address, "-o",
                       binary.string(), object.string()}),
          "ld.lld-19");
    std::ifstream in(binary, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    fs::remove_all(dir);
    return bytes;
}

std::vector<std::uint32_t> assemble_words(std::string_view source, std::uint64_t base) {
    std::vector<std::uint8_t> bytes = assemble_aarch64(source, base);
    if (bytes.size() % 4 != 0) throw std::runtime_error("snippet is not a whole number of words");
    std::vector<std::uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

}  // namespace vantorel::testing
