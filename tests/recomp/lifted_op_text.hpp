// A one-line text of a `LiftedOp` for test expectations: the kind name, then
// every field the kind defines, in order ("Load size=3 is64=1 ... mem=[x1,#0x8]!").
#pragma once

#include <string>

#include "recomp/lifted_op.hpp"

namespace vantorel::testing {

std::string describe(const recomp::LiftedOp& op);

}  // namespace vantorel::testing
