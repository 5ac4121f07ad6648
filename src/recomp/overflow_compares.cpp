#include "recomp/overflow_compares.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <llvm/ADT/DenseMap.h>
#include <llvm/ADT/STLExtras.h>
#include <llvm/IR/BasicBlock.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/PatternMatch.h>

namespace vantorel::recomp {

namespace {

using namespace llvm::PatternMatch;

// The add, subtraction or inverting xor whose carry or borrow a compare asks
// for, and the operands of the intrinsic that computes both.
struct Join {
    llvm::BinaryOperator* math;
    llvm::Value* left;
    llvm::Value* right;
    llvm::Intrinsic::ID id;
};

bool joinable_type(const llvm::Type* type) {
    return type->isIntegerTy(8) || type->isIntegerTy(16) || type->isIntegerTy(32) || type->isIntegerTy(64);
}

// Copies the compare into each other block that uses it (phis excepted), one
// copy per block at its first insertion point, and drops the compare when no
// use is left; false when it is gone.
bool copy_into_using_blocks(llvm::CmpInst& compare) {
    llvm::DenseMap<llvm::BasicBlock*, llvm::CmpInst*> copies;
    for (auto user = compare.user_begin(); user != compare.user_end();) {
        llvm::Use& use = user.getUse();
        auto* instruction = llvm::cast<llvm::Instruction>(*user);
        ++user;
        llvm::BasicBlock* block = instruction->getParent();
        if (llvm::isa<llvm::PHINode>(instruction) || block == compare.getParent()) continue;
        llvm::CmpInst*& copy = copies[block];
        if (copy == nullptr) {
            copy = llvm::CmpInst::Create(compare.getOpcode(), compare.getPredicate(), compare.getOperand(0),
                                         compare.getOperand(1), "");
            copy->insertBefore(*block, block->getFirstInsertionPt());
            copy->setDebugLoc(compare.getDebugLoc());
        }
        use.set(copy);
    }
    if (!compare.use_empty()) return true;
    compare.eraseFromParent();
    return false;
}

// An add whose carry the compare asks for: the forms of m_UAddWithOverflow, or
// `A == -1` beside `A + 1`, or `A != 0` beside `A + -1` (the first such add).
std::optional<Join> carry_addition(llvm::ICmpInst& compare) {
    llvm::Value* a = nullptr;
    llvm::Value* b = nullptr;
    llvm::BinaryOperator* add = nullptr;
    if (match(&compare, m_UAddWithOverflow(m_Value(a), m_Value(b), m_BinOp(add)))) {
        return Join{add, a, b, llvm::Intrinsic::uadd_with_overflow};
    }
    llvm::Value* variable = compare.getOperand(0);
    llvm::Value* other = compare.getOperand(1);
    if (llvm::isa<llvm::Constant>(variable)) return std::nullopt;
    llvm::Constant* step = nullptr;
    if (compare.getPredicate() == llvm::CmpInst::ICMP_EQ && match(other, m_AllOnes())) {
        step = llvm::ConstantInt::get(other->getType(), 1);
    } else if (compare.getPredicate() == llvm::CmpInst::ICMP_NE && match(other, m_ZeroInt())) {
        step = llvm::Constant::getAllOnesValue(other->getType());
    } else {
        return std::nullopt;
    }
    for (llvm::User* user : variable->users()) {
        if (match(user, m_Add(m_Specific(variable), m_Specific(step)))) {
            add = llvm::cast<llvm::BinaryOperator>(user);
            return Join{add, add->getOperand(0), add->getOperand(1), llvm::Intrinsic::uadd_with_overflow};
        }
    }
    return std::nullopt;
}

// A subtraction whose borrow the compare asks for: `A - B` with `A <u B` (or
// `B >u A`), where `A == 0` asks `A <u 1` and `A != 0` asks `0 <u A`; an add of
// the negated constant stands for the subtraction of a constant.
std::optional<Join> borrow_subtraction(llvm::ICmpInst& compare) {
    llvm::Value* a = compare.getOperand(0);
    llvm::Value* b = compare.getOperand(1);
    if (llvm::isa<llvm::Constant>(a) && llvm::isa<llvm::Constant>(b)) return std::nullopt;
    llvm::CmpInst::Predicate predicate = compare.getPredicate();
    if (predicate == llvm::CmpInst::ICMP_UGT) {
        std::swap(a, b);
        predicate = llvm::CmpInst::ICMP_ULT;
    }
    if (predicate == llvm::CmpInst::ICMP_EQ && match(b, m_ZeroInt())) {
        b = llvm::ConstantInt::get(b->getType(), 1);
        predicate = llvm::CmpInst::ICMP_ULT;
    }
    if (predicate == llvm::CmpInst::ICMP_NE && match(b, m_ZeroInt())) {
        std::swap(a, b);
        predicate = llvm::CmpInst::ICMP_ULT;
    }
    if (predicate != llvm::CmpInst::ICMP_ULT) return std::nullopt;
    llvm::Value* variable = llvm::isa<llvm::Constant>(a) ? b : a;
    for (llvm::User* user : variable->users()) {
        if (match(user, m_Sub(m_Specific(a), m_Specific(b)))) {
            auto* sub = llvm::cast<llvm::BinaryOperator>(user);
            return Join{sub, sub->getOperand(0), sub->getOperand(1), llvm::Intrinsic::usub_with_overflow};
        }
        const llvm::APInt* added = nullptr;
        const llvm::APInt* compared = nullptr;
        if (match(user, m_Add(m_Specific(a), m_APInt(added))) && match(b, m_APInt(compared)) &&
            *added == -*compared) {
            auto* add = llvm::cast<llvm::BinaryOperator>(user);
            return Join{add, add->getOperand(0), llvm::ConstantInt::get(b->getType(), -*added),
                        llvm::Intrinsic::usub_with_overflow};
        }
    }
    return std::nullopt;
}

// An add or subtraction that feeds a phi of its own operand: a loop's step.
bool steps_induction_variable(const llvm::BinaryOperator& math) {
    for (const llvm::Value* operand : math.operands()) {
        const auto* phi = llvm::dyn_cast<llvm::PHINode>(operand);
        if (phi != nullptr && llvm::is_contained(phi->incoming_values(), &math)) return true;
    }
    return false;
}

// The intrinsic goes where the first of the pair stands (the compare, when the
// math is an xor, which may come after the compare's other operand).
void join(const Join& pair, llvm::ICmpInst& compare) {
    const bool is_xor = pair.math->getOpcode() == llvm::Instruction::Xor;
    llvm::Instruction* first = &compare;
    if (!is_xor && pair.math->comesBefore(&compare)) first = pair.math;
    llvm::IRBuilder<> builder(first);
    llvm::Value* both = builder.CreateBinaryIntrinsic(pair.id, pair.left, pair.right);
    if (!is_xor) pair.math->replaceAllUsesWith(builder.CreateExtractValue(both, 0, "math"));
    compare.replaceAllUsesWith(builder.CreateExtractValue(both, 1, "ov"));
    compare.eraseFromParent();
    pair.math->eraseFromParent();
}

// One compare, in the order the preparation tries: copied into the blocks that
// use it, then joined with an add, else with a subtraction. A candidate in
// another block leaves the compare to the preparation.
void prepare_compare(llvm::CmpInst& compare) {
    if (!copy_into_using_blocks(compare)) return;
    auto* icmp = llvm::dyn_cast<llvm::ICmpInst>(&compare);
    if (icmp == nullptr || !joinable_type(icmp->getOperand(0)->getType())) return;
    std::optional<Join> pair = carry_addition(*icmp);
    if (!pair) pair = borrow_subtraction(*icmp);
    if (!pair || pair->math->getParent() != icmp->getParent() || steps_induction_variable(*pair->math)) return;
    join(*pair, *icmp);
}

}  // namespace

void join_overflow_compares(llvm::Function& function) {
    if (function.size() <= kHugeFunctionBlocks) return;
    // One walk in block order, as the preparation's first in a huge function:
    // copies into later blocks are met on the way, copies into earlier ones
    // are left to the preparation.
    std::vector<llvm::CmpInst*> compares;
    for (llvm::BasicBlock& block : function) {
        compares.clear();
        for (llvm::Instruction& instruction : block) {
            if (auto* compare = llvm::dyn_cast<llvm::CmpInst>(&instruction)) compares.push_back(compare);
        }
        for (llvm::CmpInst* compare : compares) prepare_compare(*compare);
    }
}

}  // namespace vantorel::recomp
