// What the data.zip tests share: archives saved into a scratch folder, Python's
// zipfile through tests/gamedata/zip_tool.py, and readings of an archive.
#pragma once

#include <string>
#include <vector>

#include "gamedata/datazip.hpp"
#include "run_program.hpp"
#include "scratch_dir.hpp"
#include "zip_writer.hpp"

namespace vantorel::gamedata::testing {

using vantorel::testing::Bytes;
using vantorel::testing::put_le;
using vantorel::testing::save;
using vantorel::testing::ScratchDir;
using vantorel::testing::write_zip;
using vantorel::testing::ZipEntryLayout;
using vantorel::testing::ZipImage;
using vantorel::testing::ZipLayout;
using vantorel::testing::ZipStorage;

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Deterministic bytes that compress, with long matches and some noise.
inline Bytes sample_bytes(std::size_t size, std::uint32_t seed) {
    Bytes out(size);
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        out[i] = (i / 97) % 3 == 0 ? std::uint8_t(state >> 24) : std::uint8_t("data.zip test "[i % 14]);
    }
    return out;
}

// Runs tests/gamedata/zip_tool.py with the arguments; fails the test when it fails.
inline std::string zip_tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{VANTOREL_PYTHON3, VANTOREL_SOURCE_DIR "/tests/gamedata/zip_tool.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = vantorel::testing::run_program(argv);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
}

}  // namespace vantorel::gamedata::testing
