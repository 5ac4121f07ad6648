// Subtractions whose borrow is also compared for, joined into one
// llvm.usub.with.overflow before the code generator sees the function.
#pragma once

namespace llvm {
class Function;
}

namespace vantorel::recomp {

// Replaces each `sub A, B` and `icmp ult A, B` (or `ugt B, A`) of one block,
// whose compare is used in that block only, with one usub.with.overflow: the
// code generator's preparation makes the same pair, but in a function of
// hundreds of blocks it recomputes the dominator tree after each one, which
// grows with the square of the function's size.
void join_subtract_overflow(llvm::Function& function);

}  // namespace vantorel::recomp
