// Tables of assembly lines and the `LiftedOp` text each must lift to.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "assemble.hpp"
#include "lifted_op_text.hpp"
#include "recomp/lift.hpp"

namespace vantorel::testing {

struct LiftCase {
    std::string line;
    std::string expected;
};

// Every table lifts its words at this address (page 0x7100001000).
inline constexpr std::uint64_t case_address = 0x7100001234;

// Assembles the lines with llvm-mc and checks each word's lifted text.
inline void expect_lifts(const std::vector<LiftCase>& cases) {
    std::vector<std::string> lines;
    for (const LiftCase& c : cases) lines.push_back(c.line);
    std::vector<std::uint32_t> words = assemble(lines);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(fmt::format("{} ({:#010x})", cases[i].line, words[i]));
        EXPECT_EQ(describe(recomp::lift_word(words[i], case_address)), cases[i].expected);
    }
}

}  // namespace vantorel::testing
