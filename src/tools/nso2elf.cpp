// `nso2elf`: writes each NSO module as an AArch64 ELF file that disassemblers
// open, under its file name with ".elf" appended.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "loader/elf_writer.hpp"
#include "loader/exefs.hpp"
#include "loader/nso.hpp"
#include "tools/handlers.hpp"

namespace vantorel::tools {
namespace {

Result<void> convert(const Path& input, const Path& out) {
    auto bytes = read_file(input);
    if (!bytes) return tl::unexpected(bytes.error());
    auto module = loader::parse_nso(*bytes);
    // Parse errors get the input path in front, since one run may convert several inputs.
    if (!module) return fail(fmt::format("{}: {}", input.string(), module.error().message));
    const Path name = input.filename();
    // A path ending in a separator has an empty file name, and "." and ".." are refused too, so
    // the output is named after a file.
    if (name.empty() || name == "." || name == "..") return fail("input has no file name");
    const Path output = out / fmt::format("{}.elf", lossy_utf8(name.string()));
    auto written = write_file(output, loader::write_elf(*module));
    if (!written) return written;
    print_out("{} -> {} ({} bytes in memory)\n", input.string(), output.string(),
              loader::image_size(*module));
    return {};
}

}  // namespace

Outcome run_nso2elf(const Nso2elf& args) {
    std::error_code error;
    // An existing folder is not an error, and the folder is made before any input is read.
    std::filesystem::create_directories(args.out, error);
    if (error) return tl::unexpected(io_error(error.value()));
    for (const Path& input : args.inputs) {
        auto converted = convert(input, args.out);
        // The first failure stops the run; outputs already written are kept.
        if (!converted) return tl::unexpected(converted.error());
    }
    return true;
}

}  // namespace vantorel::tools
