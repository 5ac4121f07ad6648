// Compares that ask for the carry or the borrow of an add or a subtraction in
// their block, joined with it into one llvm.uadd.with.overflow or
// llvm.usub.with.overflow before the code generator sees the function.
#pragma once

namespace llvm {
class Function;
}

namespace vantorel::recomp {

// Functions of more blocks than this count as huge for the code generator's
// preparation ("cgpp-huge-func").
inline constexpr unsigned kHugeFunctionBlocks = 500;

// The code generator's preparation makes the same joins, after copying each
// compare into the other blocks that use it; but in a function of hundreds of
// blocks it recomputes the dominator tree after every join, which grows with
// the square of the function's size. This does both steps first, the same way
// (compares copied into the blocks that use them, then the joins of the
// compare and its add or subtraction in one block), and leaves the preparation
// nothing to do for them:
// - `add A, B` with `(A + B) <u A`, `(A + B) <u B`, `~A <u B`, `(A + 1) == 0`,
//   `A == -1` beside `A + 1`, `A != 0` beside `A + -1`: uadd.with.overflow;
// - `sub A, B` with `A <u B`, `A == 0` beside `A - 1` or `A + -1`, `A != 0`
//   beside `0 - A`: usub.with.overflow.
// Only huge functions are done here: in the others the preparation does not
// recompute the tree after each join, and joining there before loop strength
// reduction would change how that pass sees the loops. Pairs whose add or
// subtraction lies in another block, or steps a loop's induction variable, are
// left to the preparation, which decides those with the loops in view.
void join_overflow_compares(llvm::Function& function);

}  // namespace vantorel::recomp
