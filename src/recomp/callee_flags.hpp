// Whether the flags a caller holds at a direct call can be read by anyone
// before they are written again, so that the caller need not bring them into
// the record first.
#pragma once

#include <cstdint>
#include <optional>

#include "recomp/function_context.hpp"

namespace vantorel::recomp {

// True when every way through the code from `callee` writes all four flags (a
// flag-setting add, subtract or logical operation, or a floating-point
// compare) before any instruction that could read them:
// - ways are followed through direct branches and through the branches that
//   test a register (CBZ, CBNZ, TBZ, TBNZ), up to a few dozen instructions in all;
// - a direct call ends a way when the same holds for its callee and its own
//   return address (a call back into a function being looked at counts as
//   holding: a way that never returns reads nothing);
// - a RET ends a way when X30 still holds the return address, unchanged or put
//   back from the frame slot it was saved to with no store to that slot in
//   between, and `continuation` (the return address of the call, absent for a
//   tail transfer) begins with straight-line code that writes the flags first;
// - anything else (a flag read, a call through a register or the runtime, a
//   probe, a NaN-checked operation, an untranslated word) makes the answer false.
// The runtime reads no flags at a budget stop or a call it makes, so flags that
// no way of the guest program reads are not needed in the record.
bool flags_dead_across_call(const GuestQuestions& questions, std::uint64_t callee,
                            std::optional<std::uint64_t> continuation);

}  // namespace vantorel::recomp
