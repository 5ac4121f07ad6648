// The `nso info`, `link` and `nso2elf` commands of vantorel-tools: reports
// compared with golden files, the synthetic cases of the report lines, exit
// codes, and the ELF files read back by llvm-readelf-19 and llvm-objdump-19.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fixture_files.hpp"
#include "nso_writer.hpp"
#include "synthetic.hpp"

namespace vantorel::loader {
namespace {

using namespace testing;
using vantorel::testing::run_program;
using vantorel::testing::tools_binary;

std::string golden(const std::string& name) {
    return file_text(std::string(VANTOREL_SOURCE_DIR) + "/tests/loader/golden/" + name);
}

// The fixture folder in a report, written as "{fixtures}" in the golden files.
std::string portable(std::string text) {
    const std::string dir = VANTOREL_FIXTURES_DIR;
    for (std::size_t at; (at = text.find(dir)) != std::string::npos;) text.replace(at, dir.size(), "{fixtures}");
    return text;
}

std::filesystem::path scratch(const std::string& name) {
    auto dir = std::filesystem::path(VANTOREL_BINARY_DIR) / "tests/loader/scratch" / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

void write_bytes(const std::filesystem::path& path, const fixtures::Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

TEST(NsoInfo, GoldenReports) {
    EXPECT_EQ(portable(tool_output({tools_binary(), "nso", "info", fixture("example/main"), "--symbols"})),
              golden("nso_info_main_symbols.txt"));
    EXPECT_EQ(portable(tool_output({tools_binary(), "nso", "info", fixture("example/subsdk0")})),
              golden("nso_info_subsdk0.txt"));
}

TEST(NsoInfo, SyntheticModuleLines) {
    // Every segment compressed and hashed, an empty dynamic table, one symbol
    // without a hash table... so the symbol table is left out; relocations none.
    SyntheticImage image;
    fixtures::NsoLayout layout;
    layout.segments[0] = {build_image(image), 0, true, true};
    layout.segments[1] = {fixtures::Bytes(16, 1), 0x1000, true, true};
    layout.segments[2] = {fixtures::Bytes(16, 2), 0x2000, true, true};
    auto dir = scratch("nso_info");
    write_bytes(dir / "all", fixtures::write_nso(layout));
    const std::string report = tool_output({tools_binary(), "nso", "info", (dir / "all").string()});
    EXPECT_NE(report.find("flags       0x3f (compressed 111, hashed 111)\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\ntext        0x00000000..0x00001000  4096 bytes\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\nsoname      -\nneeded      -\ndynamic     0 entries: \n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("\nrelocations 0 rela (), 0 relr words\n"), std::string::npos) << report;

    // One dynamic entry, compression of text alone, and one function symbol.
    image.dynamic = {{dt::kSymTab, kSymtab}, {dt::kHash, kHash}, {dt::kStrTab, kStrtab}, {dt::kStrSz, 8}};
    image.blobs = {{kStrtab, strings({"fn"})},
                   {kSymtab, concat({symbol_entry(0, 0, 0, 0, 0, 0), symbol_entry(1, 0x12, 0, 1, 0x1234, 16)})},
                   {kHash, words32({1, 2})}};
    layout.segments[0] = {build_image(image), 0, true, false};
    layout.segments[1].compressed = layout.segments[1].hashed = false;
    layout.segments[2].compressed = layout.segments[2].hashed = false;
    write_bytes(dir / "one", fixtures::write_nso(layout));
    const std::string symbols = tool_output({tools_binary(), "nso", "info", (dir / "one").string(), "--symbols"});
    EXPECT_NE(symbols.find("flags       0x1 (compressed 001, hashed 000)\n"), std::string::npos) << symbols;
    EXPECT_NE(symbols.find("\ndynamic     4 entries: 0x6 0x4 0x5 0xa\n"), std::string::npos) << symbols;
    EXPECT_NE(symbols.find("\nsymbols     2 (1 defined, 1 defined functions, 1 imported)\n"), std::string::npos)
        << symbols;
    EXPECT_NE(symbols.find("\n0x0000000000        0 import \n0x0000001234       16 func   fn\n"),
              std::string::npos)
        << symbols;
}

TEST(NsoInfo, ErrorsPrintNothingOnStandardOutput) {
    auto missing = run_program({tools_binary(), "nso", "info", fixture("no-such-file")});
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "error: No such file or directory (os error 2)\n");
    auto dir = scratch("nso_info_errors");
    write_bytes(dir / "short", fixtures::Bytes(255, 0));
    auto bad = run_program({tools_binary(), "nso", "info", (dir / "short").string()});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "error: not an NSO0 file\n");
}

TEST(Link, GoldenReportsAndExitCodes) {
    auto example = run_program({tools_binary(), "link", fixture("example"), "--verbose"});
    EXPECT_EQ(example.exit_code, 0);  // only the TLS descriptor is unresolved
    EXPECT_EQ(example.out, golden("link_example_verbose.txt"));
    auto alone = run_program({tools_binary(), "link", fixture("main-only"), "--verbose"});
    EXPECT_EQ(alone.exit_code, 1);
    EXPECT_EQ(alone.out, golden("link_main_only_verbose.txt"));
    auto quiet = run_program({tools_binary(), "link", fixture("main-only")});
    EXPECT_EQ(quiet.exit_code, 1);
    EXPECT_EQ(quiet.out.find("  main "), std::string::npos);
}

TEST(Link, ModuleErrorsNameThePath) {
    auto dir = scratch("link_errors");
    std::filesystem::copy_file(fixture("example/main"), dir / "main");
    write_bytes(dir / "sdk", fixtures::Bytes(300, 0));
    auto run = run_program({tools_binary(), "link", dir.string()});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "error: " + (dir / "sdk").string() + ": not an NSO0 file\n");
}

TEST(Nso2elf, WritesFilesThatLlvmReadelfReads) {
    auto out = scratch("nso2elf") / "new" / "folder";
    auto run = run_program({tools_binary(), "nso2elf", fixture("example/main"), fixture("example/sdk"), "-o",
                            out.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(portable(run.out), "{fixtures}/example/main -> " + (out / "main.elf").string() +
                                     " (8840 bytes in memory)\n{fixtures}/example/sdk -> " +
                                     (out / "sdk.elf").string() + " (8496 bytes in memory)\n");

    const std::string elf = (out / "main.elf").string();
    const std::string headers = tool_output({"llvm-readelf-19", "-h", "-l", "-W", elf});
    EXPECT_NE(headers.find("DYN (Shared object file)"), std::string::npos) << headers;
    EXPECT_NE(headers.find("AArch64"), std::string::npos);
    EXPECT_NE(headers.find("There are 4 program headers, starting at offset 64"), std::string::npos);
    // Text, ro, data reaching the MOD0 .bss end, and the dynamic table of 18 entries.
    for (const char* row : {"LOAD           0x001000 0x0000000000000000 0x0000000000000000 0x0005f0 0x0005f0 R E 0x1000",
                            "LOAD           0x002000 0x0000000000001000 0x0000000000001000 0x0006c4 0x0006c4 R   0x1000",
                            "LOAD           0x003000 0x0000000000002000 0x0000000000002000 0x000248 0x000288 RW  0x1000",
                            "DYNAMIC        0x003088 0x0000000000002088 0x0000000000002088 0x000120 0x000120 RW  0x8"}) {
        EXPECT_NE(headers.find(row), std::string::npos) << row << "\n" << headers;
    }
    const std::string dynamic = tool_output({"llvm-readelf-19", "-d", elf});
    EXPECT_NE(dynamic.find("Shared library: [sdk]"), std::string::npos) << dynamic;

    // The same dynamic symbols as the shared object the module was made from.
    // (llvm-readelf-19 counts the symbols of a file without sections through
    // DT_HASH only, so this is checked on sdk, whose table has one.)
    const auto from_elf = dynamic_symbols((out / "sdk.elf").string());
    const auto from_source = dynamic_symbols(fixture("elf/sdk.so"));
    ASSERT_EQ(from_elf.size(), 8u);
    ASSERT_EQ(from_elf.size(), from_source.size());
    for (const auto& [name, symbol] : from_source) {
        ASSERT_TRUE(from_elf.count(name)) << name;
        EXPECT_EQ(from_elf.at(name).value, symbol.value) << name;
    }
}

// The instructions `llvm-objdump-19 -d` shows, by address, without symbol labels.
std::map<std::uint64_t, std::string> instructions(const std::string& path, const std::string& end) {
    std::istringstream lines(tool_output({"llvm-objdump-19", "-d", "--no-show-raw-insn",
                                          "--stop-address=" + end, path}));
    std::map<std::uint64_t, std::string> out;
    std::string line;
    while (std::getline(lines, line)) {
        auto colon = line.find(':');
        if (line.size() < 2 || line[0] != ' ' || colon == std::string::npos) continue;
        std::string text = line.substr(colon + 1);
        // Branch targets print with the nearest symbol name, which differs between
        // the files: keep the address only.
        if (auto angle = text.find(" <"); angle != std::string::npos) text.erase(angle);
        out[std::stoull(line.substr(0, colon), nullptr, 16)] = text;
    }
    return out;
}

TEST(Nso2elf, TextDisassemblesLikeTheSharedObject) {
    auto out = scratch("nso2elf_text");
    ASSERT_EQ(run_program({tools_binary(), "nso2elf", fixture("example/subsdk0"), "-o", out.string()}).exit_code, 0);
    auto converted = instructions((out / "subsdk0.elf").string(), "0x180");
    auto source = instructions(fixture("elf/subsdk0.so"), "0x180");
    EXPECT_EQ(converted.size(), 0x180u / 4);  // the whole text segment, as instructions
    // The word after the first branch is the MOD0 offset: data to the shared
    // object's mapping symbols, an instruction to a file without symbols. The
    // padding between .text and .plt is not disassembled in the shared object.
    source.erase(4);
    EXPECT_GT(source.size(), 0x180u / 4 - 3);
    for (const auto& [address, text] : source) EXPECT_EQ(converted[address], text) << std::hex << address;
}

TEST(Nso2elf, StopsAtTheFirstBadInput) {
    auto dir = scratch("nso2elf_errors");
    write_bytes(dir / "junk", fixtures::Bytes(400, 7));
    auto run = run_program({tools_binary(), "nso2elf", fixture("example/sdk"), (dir / "junk").string(),
                            fixture("example/main"), "-o", (dir / "out").string()});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(portable(run.out).substr(0, 23), "{fixtures}/example/sdk ");
    EXPECT_EQ(run.err, "error: " + (dir / "junk").string() + ": not an NSO0 file\n");
    EXPECT_TRUE(std::filesystem::exists(dir / "out" / "sdk.elf"));
    EXPECT_FALSE(std::filesystem::exists(dir / "out" / "main.elf"));
    auto no_name = run_program({tools_binary(), "nso2elf", fixture("example/.."), "-o", (dir / "out").string()});
    EXPECT_EQ(no_name.exit_code, 2);
    EXPECT_EQ(no_name.err, "error: Is a directory (os error 21)\n");
}

}  // namespace
}  // namespace vantorel::loader
