// The Rust source back end: one guest function as the text of one Rust function
// over the runtime crate (imported as `rt`), and the statement of one data
// operation. The texts are fixed to the character: the runtime crate's helper
// functions are written against exactly these forms.
#pragma once

#include <cstdint>
#include <string>

#include "analysis/cfg.hpp"
#include "analysis/discovery.hpp"
#include "recomp/lifted_op.hpp"

namespace vantorel::recomp {

struct GuestQuestions;  // recomp/function_context.hpp

// Appends the function `f_{start:x}`: its prologue (any non-zero resume address
// goes to the runtime's miss entry), then either the straight-line form (one
// block without jump tables that never branches to its own start) or a block
// loop that dispatches on the block number. Never fails.
void write_rust_function(std::string& out, const analysis::FunctionRange& function,
                         const analysis::Cfg& cfg, const GuestQuestions& questions);

// Appends the statement of one data operation (kinds 0 to 17, 19 and 22 to 41) of
// the word `word` at guest `address`; `Nop` appends nothing. Any other kind is a
// defect of the caller and ends the program.
void write_rust_op(std::string& out, const LiftedOp& op, std::uint64_t address, std::uint32_t word);

// The expression that reads a register at 64 or 32 bits ("c.x[3]", "(c.x[3] as u32 as u64)", "0u64").
std::string read_reg_text(RegRef reg, bool is64);

}  // namespace vantorel::recomp
