// Paths of the fixture modules and small helpers to read them and to run the
// LLVM tools on them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.hpp"

namespace vantorel::loader::testing {

inline std::string fixture(const std::string& relative) {
    return std::string(VANTOREL_FIXTURES_DIR) + "/" + relative;
}

inline std::vector<std::uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string file_text(const std::string& path) {
    auto bytes = file_bytes(path);
    return {bytes.begin(), bytes.end()};
}

// Standard output of a tool that must succeed.
inline std::string tool_output(const std::vector<std::string>& argv) {
    auto run = vantorel::testing::run_program(argv);
    EXPECT_EQ(run.exit_code, 0) << argv[0] << ": " << run.err;
    return run.out;
}

struct ElfSymbol {
    std::uint64_t value = 0;
    bool defined = false;
};

// The dynamic symbols of a shared object by name, as llvm-readelf-19 lists them.
inline std::map<std::string, ElfSymbol> dynamic_symbols(const std::string& path) {
    std::map<std::string, ElfSymbol> out;
    std::istringstream lines(tool_output({"llvm-readelf-19", "--dyn-syms", "-W", path}));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string index, value, size, type, bind, visibility, section, name;
        if (!(fields >> index >> value >> size >> type >> bind >> visibility >> section >> name)) continue;
        if (index.empty() || index.back() != ':' || !std::isdigit(index[0])) continue;
        out[name] = {std::stoull(value, nullptr, 16), section != "UND"};
    }
    return out;
}

}  // namespace vantorel::loader::testing
