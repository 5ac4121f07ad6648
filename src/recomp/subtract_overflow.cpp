/*
 * Finds, in each block, a compare asking whether A is unsigned-less than B next to a subtraction A
 * - B, and replaces both with one llvm.usub.with.overflow whose value and overflow bit take their
 * uses. join_subtract_overflow walks the function and collects every pair first, with
 * used_in_own_block_only and borrow_subtraction as filters. join then rewrites each pair, so
 * nothing is erased while the blocks are being walked.
 */
#include "recomp/subtract_overflow.hpp"

#include <utility>
#include <vector>

#include <llvm/ADT/SmallPtrSet.h>
#include <llvm/IR/BasicBlock.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/PatternMatch.h>

namespace vantorel::recomp {

namespace {

using llvm::PatternMatch::m_Specific;
using llvm::PatternMatch::m_Sub;
using llvm::PatternMatch::match;

struct Pair {
    llvm::BinaryOperator* sub;
    llvm::ICmpInst* compare;
};

// True when every user is a non-PHI instruction in the same block; a compare with no users also
// passes.
bool used_in_own_block_only(const llvm::Instruction& instruction) {
    for (const llvm::User* user : instruction.users()) {
        const auto* used_by = llvm::dyn_cast<llvm::Instruction>(user);
        if (used_by == nullptr || used_by->getParent() != instruction.getParent()) return false;
        if (llvm::isa<llvm::PHINode>(used_by)) return false;
    }
    return true;
}

// The subtraction A - B in the compare's block for a compare that asks A <u B.
llvm::BinaryOperator* borrow_subtraction(llvm::ICmpInst& compare) {
    llvm::Value* a = compare.getOperand(0);
    llvm::Value* b = compare.getOperand(1);
    llvm::CmpInst::Predicate predicate = compare.getPredicate();
    // icmp ugt B, A asks the same as A <u B, so swapping the operands reduces both forms to one
    // case.
    if (predicate == llvm::CmpInst::ICMP_UGT) {
        std::swap(a, b);
        predicate = llvm::CmpInst::ICMP_ULT;
    }
    if (predicate != llvm::CmpInst::ICMP_ULT || !a->getType()->isIntegerTy()) return nullptr;
    if (llvm::isa<llvm::Constant>(a) && llvm::isa<llvm::Constant>(b)) return nullptr;
    // Constants are uniqued and shared, so the search walks the users of the operand that is not
    // one.
    llvm::Value* variable = llvm::isa<llvm::Constant>(a) ? b : a;
    for (llvm::User* user : variable->users()) {
        if (!match(user, m_Sub(m_Specific(a), m_Specific(b)))) continue;
        auto* sub = llvm::cast<llvm::BinaryOperator>(user);
        // Only the first matching subtraction is considered; if it lies in another block, there is
        // no pair.
        return sub->getParent() == compare.getParent() ? sub : nullptr;
    }
    return nullptr;
}

void join(const Pair& pair) {
    // The intrinsic goes before whichever of the two comes first, so its results dominate the uses
    // of both.
    llvm::Instruction* first = pair.sub->comesBefore(pair.compare) ? static_cast<llvm::Instruction*>(pair.sub)
                                                                    : pair.compare;
    llvm::IRBuilder<> builder(first);
    llvm::Value* both = builder.CreateBinaryIntrinsic(llvm::Intrinsic::usub_with_overflow,
                                                      pair.sub->getOperand(0), pair.sub->getOperand(1));
    pair.sub->replaceAllUsesWith(builder.CreateExtractValue(both, 0, "math"));
    // The overflow bit of usub.with.overflow is set exactly when A <u B, which is the compare's
    // result.
    pair.compare->replaceAllUsesWith(builder.CreateExtractValue(both, 1, "ov"));
    pair.compare->eraseFromParent();
    pair.sub->eraseFromParent();
}

}  // namespace

void join_subtract_overflow(llvm::Function& function) {
    std::vector<Pair> pairs;
    llvm::SmallPtrSet<llvm::BinaryOperator*, 16> joined;
    for (llvm::BasicBlock& block : function) {
        for (llvm::Instruction& instruction : block) {
            auto* compare = llvm::dyn_cast<llvm::ICmpInst>(&instruction);
            if (compare == nullptr || !used_in_own_block_only(*compare)) continue;
            llvm::BinaryOperator* sub = borrow_subtraction(*compare);
            if (sub == nullptr) continue;
            // One compare per subtraction: a second one keeps its compare.
            if (joined.insert(sub).second) pairs.push_back({sub, compare});
        }
    }
    // Each subtraction is in at most one pair, so join never meets an instruction an earlier join
    // erased.
    for (const Pair& pair : pairs) join(pair);
}

}  // namespace vantorel::recomp
