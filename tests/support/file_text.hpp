// The whole of a file that a test reads back, as bytes in a string; empty when
// the file cannot be read (the comparison that follows then shows the fault).
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vantorel::testing {

inline std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vantorel::testing
