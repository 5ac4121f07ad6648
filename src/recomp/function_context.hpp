// What the building of one guest function shares between the control skeleton
// and the lowering of single operations.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <llvm/IR/IRBuilder.h>

#include "recomp/object_state.hpp"
#include "recomp/register_shadows.hpp"

namespace vantorel::recomp {

// The answer of `resolve`: the address after PLT redirection, and whether a
// compiled function starts there.
struct Resolved {
    bool known = false;
    std::uint64_t address = 0;
};

// The three questions compilation asks about the guest image.
struct GuestQuestions {
    std::function<std::uint32_t(std::uint64_t)> read_word;  // 0 when no module holds the word
    std::function<Resolved(std::uint64_t)> resolve;
    std::function<bool(std::uint64_t)> is_probe;
};

struct FunctionContext {
    ObjectState& state;
    const GuestQuestions& questions;
    llvm::Function* function;
    llvm::IRBuilder<>& builder;  // positioned in the current block
    llvm::Value* cpu = nullptr;
    llvm::Value* memory = nullptr;  // memory_base, loaded once on entry
    std::vector<std::pair<llvm::BasicBlock*, std::uint64_t>> exits;  // blocks still to fill
    RegisterShadows* shadows = nullptr;  // when set, registers live in stack slots
    // Where a scalar floating-point result that is NaN leaves the fast way of
    // the current run of instructions (see compile_function.cpp); without
    // one, the NaN check calls the runtime and goes on in place.
    llvm::BasicBlock* nan_exit = nullptr;
    // Whether a NaN check of the run since its last test found a NaN (an i1),
    // or none: the fast way tests its checks together, before a load whose
    // address it computed and at the run's end (settle_nan_checks).
    llvm::Value* nan_found = nullptr;
    // The general registers (bit n for x[n], 31 for sp) given a computed value
    // since the first check of `nan_found`: an address made from one of them
    // may be wrong where a NaN was found, and is tested first.
    std::uint32_t computed_since_nan_check = 0;
    // The one block that calls the runtime for the NaN results of slow ways
    // (lower_float.cpp), and where it goes back to.
    struct RecordNan {
        llvm::BasicBlock* block = nullptr;
        llvm::PHINode* address = nullptr;
        llvm::PHINode* word = nullptr;
        llvm::SwitchInst* back = nullptr;
    };
    RecordNan record_nan;

    // The flag-setting subtraction (CMP, SUBS) or floating-point compare
    // (FCMP) whose flags the current block still holds: conditions read right
    // after it compare its operands instead of combining flag bytes. Valid
    // while `block` is the block being built and nothing since has written a
    // flag or called out; `checked` is the last instruction known to be no call.
    struct LastCompare {
        llvm::BasicBlock* block = nullptr;
        llvm::Instruction* checked = nullptr;
        llvm::Value* a = nullptr;
        llvm::Value* b = nullptr;
        llvm::Value* difference = nullptr;  // a - b; none after FCMP
    };
    LastCompare last_compare;
};

}  // namespace vantorel::recomp
