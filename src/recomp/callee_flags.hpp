// Whether a called function's code sets the flags before anything can read
// them, so that a caller need not bring its own flags into the record first.
#pragma once

#include <cstdint>

#include "recomp/function_context.hpp"

namespace vantorel::recomp {

// True when the straight-line code from `start` writes all four flags (a
// flag-setting add, subtract or logical operation, or a floating-point
// compare) before any instruction that reads a flag, branches, calls, calls
// the runtime or is probed. Such a callee, entered at its start, leaves no way
// for the caller's flags to be seen: neither its code nor the runtime reads
// them (a budget stop at its entry reads no register).
bool sets_flags_before_use(const GuestQuestions& questions, std::uint64_t start);

}  // namespace vantorel::recomp
