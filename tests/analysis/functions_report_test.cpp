// The `functions` report on a fixture module, with and without a comparison list
// made from llvm-nm-19's symbol sizes, against golden texts.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

#include <fmt/format.h>

#include "file_text.hpp"
#include "loader/guest_layout.hpp"
#include "run_program.hpp"

namespace vantorel::analysis {
namespace {

// The decode line's duration varies; golden texts hold "{seconds}".
std::string without_duration(const std::string& text) {
    // Only a duration printed with two decimals and followed by two spaces is replaced, so a
    // change in that format makes every golden comparison fail.
    static const std::regex seconds(R"(, \d+\.\d\d s  )");
    return std::regex_replace(text, seconds, ", {seconds} s  ");
}

std::string golden(const char* name) {
    return vantorel::testing::file_text(std::string(VANTOREL_SOURCE_DIR "/tests/analysis/golden/") + name);
}

// "{guest address in hex}\t{size}" for every text symbol llvm-nm lists, with a
// title line and a line without a tab in front, as such exports have.
std::string comparison_list(const char* module, const std::string& title) {
    // llvm-nm prints "address size type name" per symbol, with the address relative to the shared
    // object.
    const auto nm = testing::run_program(
        {"llvm-nm-19", "--print-size", std::string(VANTOREL_FIXTURES_DIR "/elf/") + module + ".so"});
    EXPECT_EQ(nm.exit_code, 0) << nm.err;
    const std::uint64_t base = *loader::guest_base(module);
    // The title, then a tab-less line and CRLF endings, test that the report's list reader
    // tolerates what such exports contain.
    std::string list = title + "no tab on this line\r\n";
    std::istringstream lines(nm.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, size, type;
        // Lines that don't yield three fields, or whose type is not T or t (text), are left out of
        // the list.
        if (!(fields >> address >> size >> type) || (type != "T" && type != "t")) continue;
        // Example: a symbol at 0x40 of size 0x10 in a module based at 0x7100000000 becomes
        // "7100000040\t16\tname", with an uppercase hex address and a decimal size.
        list += fmt::format("{:X}\t{}\tname\r\n", base + std::stoull(address, nullptr, 16),
                            std::stoull(size, nullptr, 16));
    }
    list += fmt::format("{:x}\t4\n", base - 0x10);  // below the module: wraps and is skipped
    return list;
}

std::string write_temporary(const std::string& text) {
    std::string path_text = ::testing::TempDir() + "vantorel-functions-XXXXXX";
    char* path = path_text.data();
    // mkstemp rewrites the XXXXXX in place inside path_text's buffer, so the returned path is the
    // name of the file it created.
    const int fd = mkstemp(path);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    return path;
}

const std::string kMain = VANTOREL_FIXTURES_DIR "/example/main";

TEST(FunctionsReport, WithoutComparison) {
    const auto run = testing::run_program({testing::tools_binary(), "functions", kMain});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(without_duration(run.out), golden("functions_main.txt"));
}

TEST(FunctionsReport, ComparedWithSymbolSizes) {
    const std::string list = write_temporary(comparison_list("main", ""));
    const auto run = testing::run_program({testing::tools_binary(), "functions", kMain, "--compare", list});
    unlink(list.c_str());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(without_duration(run.out), golden("functions_main_compare.txt"));
}

TEST(FunctionsReport, ComparisonListErrorsComeAfterTheDecodeLine) {
    // This title contains a tab, so it is read as an entry; "Address" is not a number, which
    // produces the error after the report has printed its decode line.
    const std::string list = write_temporary(comparison_list("main", "Address\tSize\n"));
    const auto run = testing::run_program({testing::tools_binary(), "functions", kMain, "--compare", list});
    unlink(list.c_str());
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(without_duration(run.out), golden("functions_main.txt"));
    EXPECT_EQ(run.err, "error: invalid digit found in string\n");
}

TEST(FunctionsReport, ModuleWithoutGuestBase) {
    // The same bytes under another file name: the guest base is looked up by module name, and
    // "main2" has none.
    const std::string copy = ::testing::TempDir() + "main2";
    std::ofstream(copy, std::ios::binary) << vantorel::testing::file_text(kMain);
    const auto run = testing::run_program({testing::tools_binary(), "functions", copy});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err, "error: no guest base for module \"main2\"\n");
}

}  // namespace
}  // namespace vantorel::analysis
