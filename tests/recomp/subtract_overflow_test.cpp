// Subtraction and borrow compare joined into usub.with.overflow: which pairs
// are joined, and that the function stays valid.
#include <string>

#include <gtest/gtest.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Support/raw_ostream.h>

#include "recomp/subtract_overflow.hpp"

namespace {

enum class Shape {
    UnsignedLess,        // sub a, b; icmp ult a, b
    UnsignedGreater,     // sub a, b; icmp ugt b, a
    UnsignedAtLeast,     // sub a, b; icmp uge a, b: not a borrow
    OtherOperands,       // sub a, b; icmp ult b, a
    CompareUsedLater,    // the compare is also used in a successor block
    SubtractionElsewhere // the subtraction is in a successor block
};

struct Case {
    Shape shape;
    bool joined;
};

// void f(i64 a, i64 b, ptr out): stores a - b and branches on the compare.
std::string build_and_join(llvm::LLVMContext& context, Shape shape) {
    llvm::Module module("m", context);
    auto* i64 = llvm::Type::getInt64Ty(context);
    auto* ptr = llvm::PointerType::get(context, 0);
    auto* type = llvm::FunctionType::get(llvm::Type::getVoidTy(context), {i64, i64, ptr}, false);
    auto* function = llvm::Function::Create(type, llvm::GlobalValue::ExternalLinkage, "f", module);
    llvm::Value* a = function->getArg(0);
    llvm::Value* b = function->getArg(1);
    llvm::Value* out = function->getArg(2);
    auto* entry = llvm::BasicBlock::Create(context, "entry", function);
    auto* taken = llvm::BasicBlock::Create(context, "taken", function);
    auto* done = llvm::BasicBlock::Create(context, "done", function);
    llvm::IRBuilder<> builder(entry);
    llvm::Value* compare = nullptr;
    switch (shape) {
    case Shape::UnsignedGreater: compare = builder.CreateICmpUGT(b, a); break;
    case Shape::UnsignedAtLeast: compare = builder.CreateICmpUGE(a, b); break;
    case Shape::OtherOperands: compare = builder.CreateICmpULT(b, a); break;
    default: compare = builder.CreateICmpULT(a, b); break;
    }
    if (shape != Shape::SubtractionElsewhere) builder.CreateStore(builder.CreateSub(a, b), out);
    builder.CreateCondBr(compare, taken, done);
    builder.SetInsertPoint(taken);
    if (shape == Shape::SubtractionElsewhere) builder.CreateStore(builder.CreateSub(a, b), out);
    if (shape == Shape::CompareUsedLater) builder.CreateStore(builder.CreateZExt(compare, i64), out);
    builder.CreateBr(done);
    builder.SetInsertPoint(done);
    builder.CreateRetVoid();

    vantorel::recomp::join_subtract_overflow(*function);
    std::string text;
    llvm::raw_string_ostream stream(text);
    EXPECT_FALSE(llvm::verifyFunction(*function, &stream)) << text;
    function->print(stream);
    return text;
}

TEST(SubtractOverflow, JoinsOnlyABorrowCompareOfTheSameBlock) {
    const Case cases[] = {
        {Shape::UnsignedLess, true},      {Shape::UnsignedGreater, true},
        {Shape::UnsignedAtLeast, false},  {Shape::OtherOperands, false},
        {Shape::CompareUsedLater, false}, {Shape::SubtractionElsewhere, false},
    };
    for (const Case& c : cases) {
        llvm::LLVMContext context;
        const std::string text = build_and_join(context, c.shape);
        const bool joined = text.find("usub.with.overflow") != std::string::npos;
        EXPECT_EQ(joined, c.joined) << static_cast<int>(c.shape) << "\n" << text;
        if (joined) {
            EXPECT_EQ(text.find("icmp"), std::string::npos) << text;
            EXPECT_EQ(text.find(" sub "), std::string::npos) << text;
        }
    }
}

}  // namespace
