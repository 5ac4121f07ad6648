// One guest function to one host function f_{start}: entry and resume dispatch,
// one block per graph block, the instruction budget, probes, calls with their
// return check, tail transfers with the host stack check, and jump tables.
#pragma once

#include "analysis/cfg.hpp"
#include "analysis/discovery.hpp"
#include "common/error.hpp"
#include "recomp/function_context.hpp"
#include "recomp/object_state.hpp"

namespace vantorel::recomp {

// Builds the body of the function's f_ symbol (declared by
// `declare_runtime_imports`) and adds its resume points to the state. An error
// is the verifier's text.
Result<void> compile_function(ObjectState& state, const analysis::FunctionRange& function,
                              const analysis::Cfg& cfg, const GuestQuestions& questions);

}  // namespace vantorel::recomp
