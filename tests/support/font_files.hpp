// Font files of Debian packages for tests: found at run time through the package
// manager's file list, never by a path written here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "run_program.hpp"

namespace vantorel::testing {

// The first file of the installed package whose path ends with `/{name}`.
inline std::optional<std::filesystem::path> package_file(const std::string& package, std::string_view name) {
    auto listed = run_program({"/usr/bin/dpkg", "-L", package});
    if (listed.exit_code != 0) return std::nullopt;
    std::istringstream lines(listed.out);
    std::string suffix = "/" + std::string(name);
    for (std::string line; std::getline(lines, line);)
        if (line.size() > suffix.size() && line.ends_with(suffix) && std::filesystem::is_regular_file(line))
            return std::filesystem::path(line);
    return std::nullopt;
}

inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The offset of a table in an sfnt font's table directory, or nothing.
inline std::optional<std::size_t> sfnt_table(const std::vector<std::uint8_t>& font, std::string_view tag) {
    auto be = [&](std::size_t at, int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 8 | font[at + i];
        return v;
    };
    std::size_t count = be(4, 2);
    for (std::size_t r = 12; r < 12 + 16 * count; r += 16)
        if (std::string_view(reinterpret_cast<const char*>(&font[r]), 4) == tag) return be(r + 8, 4);
    return std::nullopt;
}

// The font with the `head` table's units per em set to `units`.
inline std::vector<std::uint8_t> with_units_per_em(std::vector<std::uint8_t> font, std::uint16_t units) {
    std::size_t head = *sfnt_table(font, "head");
    font[head + 18] = std::uint8_t(units >> 8);
    font[head + 19] = std::uint8_t(units);
    return font;
}

}  // namespace vantorel::testing

#define VANTOREL_FONT_OR_SKIP(var, package, name)                                              \
    auto var##_path = ::vantorel::testing::package_file(package, name);                        \
    if (!var##_path) GTEST_SKIP() << "the package " package " with " name " is not installed"; \
    auto var = ::vantorel::testing::file_bytes(*var##_path)
