// What the WGSL tests share: reading the module sources kept beside them.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

inline std::string wgsl_test_file(const std::string& relative) {
    std::ifstream in(std::string(VANTOREL_SOURCE_DIR) + "/tests/wgsl/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
