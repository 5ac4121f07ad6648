// What the WGSL tests share: reading the module sources kept beside them.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

inline std::string wgsl_test_file_at(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string wgsl_test_file(const std::string& relative) {
    return wgsl_test_file_at(std::filesystem::path(VANTOREL_SOURCE_DIR) / "tests" / "wgsl" / relative);
}
