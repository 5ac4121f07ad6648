// Carry and borrow compares joined with their add or subtraction into the
// overflow intrinsics: which pairs are joined, compares used in other blocks
// copied there first, and the function stays valid.
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <llvm/IR/IRBuilder.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Support/raw_ostream.h>

#include "recomp/overflow_compares.hpp"

namespace {

using Builder = llvm::IRBuilder<>;
// Makes the math of the case (stored to `out`) and returns the compare that
// the entry block branches on.
using Shape = std::function<llvm::Value*(Builder&, llvm::Value* a, llvm::Value* b, llvm::Value* out)>;

struct Case {
    const char* name;
    Shape shape;
    const char* intrinsic;       // "" when nothing is joined
    bool compare_used_later;     // the successor block also uses the compare
    bool math_in_successor;      // the math is made in the successor block instead
    bool huge = true;            // padded to more blocks than kHugeFunctionBlocks
};

llvm::Value* store(Builder& b, llvm::Value* value, llvm::Value* out) {
    b.CreateStore(value, out);
    return value;
}

// Ends `last` with a chain of empty blocks that makes the function huge (or
// with a return), joins, and gives the function's text after checking it.
std::string finish_and_join(llvm::Function& function, llvm::BasicBlock* last, bool huge) {
    Builder builder(last);
    for (unsigned i = 0; huge && i < vantorel::recomp::kHugeFunctionBlocks; ++i) {
        auto* next = llvm::BasicBlock::Create(function.getContext(), "pad", &function);
        builder.CreateBr(next);
        builder.SetInsertPoint(next);
    }
    builder.CreateRetVoid();
    vantorel::recomp::join_overflow_compares(function);
    std::string text;
    llvm::raw_string_ostream stream(text);
    EXPECT_FALSE(llvm::verifyFunction(function, &stream)) << text;
    function.print(stream);
    return text;
}

// void f(i64 a, i64 b, ptr out): entry branches on the compare to `taken` or `done`.
std::string build_and_join(llvm::LLVMContext& context, const Case& c) {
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
    Builder builder(entry);
    llvm::Value* compare = nullptr;
    if (c.math_in_successor) {
        builder.SetInsertPoint(taken);
        builder.CreateBr(done);
        builder.SetInsertPoint(taken->getTerminator());
        compare = c.shape(builder, a, b, out);
        llvm::cast<llvm::Instruction>(compare)->moveBefore(*entry, entry->end());
        builder.SetInsertPoint(entry);
        builder.CreateCondBr(compare, taken, done);
    } else {
        compare = c.shape(builder, a, b, out);
        builder.CreateCondBr(compare, taken, done);
        builder.SetInsertPoint(taken);
        if (c.compare_used_later) builder.CreateStore(builder.CreateZExt(compare, i64), out);
        builder.CreateBr(done);
    }
    return finish_and_join(*function, done, c.huge);
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(OverflowCompares, JoinsCarryAndBorrowComparesOfTheirBlock) {
    // a - b stored, and a <u b: the shape of most cases below.
    const Shape borrow = [](Builder& b, llvm::Value* x, llvm::Value* y, llvm::Value* out) {
        store(b, b.CreateSub(x, y), out);
        return b.CreateICmpULT(x, y);
    };
    const Case cases[] = {
        {"a - b, a <u b", borrow, "usub", false, false},
        {"a - b, b >u a", [](Builder& b, auto* x, auto* y, auto* out) {
             store(b, b.CreateSub(x, y), out);
             return b.CreateICmpUGT(y, x);
         }, "usub", false, false},
        {"a - b, a >=u b: no borrow", [](Builder& b, auto* x, auto* y, auto* out) {
             store(b, b.CreateSub(x, y), out);
             return b.CreateICmpUGE(x, y);
         }, "", false, false},
        {"a - b, b <u a: other operands", [](Builder& b, auto* x, auto* y, auto* out) {
             store(b, b.CreateSub(x, y), out);
             return b.CreateICmpULT(y, x);
         }, "", false, false},
        {"a + -5, a <u 5", [](Builder& b, auto* x, auto*, auto* out) {
             store(b, b.CreateAdd(x, b.getInt64(-5)), out);
             return b.CreateICmpULT(x, b.getInt64(5));
         }, "usub", false, false},
        {"a + -1, a == 0", [](Builder& b, auto* x, auto*, auto* out) {
             store(b, b.CreateAdd(x, b.getInt64(-1)), out);
             return b.CreateICmpEQ(x, b.getInt64(0));
         }, "usub", false, false},
        {"a + b, (a + b) <u a", [](Builder& b, auto* x, auto* y, auto* out) {
             return b.CreateICmpULT(store(b, b.CreateAdd(x, y), out), x);
         }, "uadd", false, false},
        {"a + 1, a == -1", [](Builder& b, auto* x, auto*, auto* out) {
             store(b, b.CreateAdd(x, b.getInt64(1)), out);
             return b.CreateICmpEQ(x, b.getInt64(-1));
         }, "uadd", false, false},
        {"a + -1, a != 0", [](Builder& b, auto* x, auto*, auto* out) {
             store(b, b.CreateAdd(x, b.getInt64(-1)), out);
             return b.CreateICmpNE(x, b.getInt64(0));
         }, "uadd", false, false},
        {"a + 1, a == 0: no carry", [](Builder& b, auto* x, auto*, auto* out) {
             store(b, b.CreateAdd(x, b.getInt64(1)), out);
             return b.CreateICmpEQ(x, b.getInt64(0));
         }, "", false, false},
        {"compare also used in the successor", borrow, "usub", true, false},
        {"subtraction in the successor", borrow, "", false, true},
        {"a - b, a <u b in a small function", borrow, "", false, false, false},
    };
    for (const Case& c : cases) {
        llvm::LLVMContext context;
        const std::string text = build_and_join(context, c);
        const std::string intrinsic = c.intrinsic;
        EXPECT_EQ(count(text, "usub.with.overflow") != 0, intrinsic == "usub") << c.name << "\n" << text;
        EXPECT_EQ(count(text, "uadd.with.overflow") != 0, intrinsic == "uadd") << c.name << "\n" << text;
        if (intrinsic.empty()) continue;
        // The joined compare is gone; a use in the successor keeps a copy of it there.
        EXPECT_EQ(count(text, "icmp"), c.compare_used_later ? 1U : 0U) << c.name << "\n" << text;
        EXPECT_EQ(count(text, " add "), 0U) << c.name << "\n" << text;
        EXPECT_EQ(count(text, " sub "), 0U) << c.name << "\n" << text;
    }
}

// A loop counting a down to 0: `i != 0` beside `i + -1` steps the induction
// variable, which is left to the code generator.
TEST(OverflowCompares, LeavesALoopStepAlone) {
    llvm::LLVMContext context;
    llvm::Module module("m", context);
    auto* i64 = llvm::Type::getInt64Ty(context);
    auto* type = llvm::FunctionType::get(llvm::Type::getVoidTy(context), {i64}, false);
    auto* function = llvm::Function::Create(type, llvm::GlobalValue::ExternalLinkage, "f", module);
    auto* entry = llvm::BasicBlock::Create(context, "entry", function);
    auto* loop = llvm::BasicBlock::Create(context, "loop", function);
    auto* done = llvm::BasicBlock::Create(context, "done", function);
    Builder builder(entry);
    builder.CreateBr(loop);
    builder.SetInsertPoint(loop);
    llvm::PHINode* counter = builder.CreatePHI(i64, 2);
    llvm::Value* next = builder.CreateAdd(counter, builder.getInt64(-1));
    counter->addIncoming(function->getArg(0), entry);
    counter->addIncoming(next, loop);
    builder.CreateCondBr(builder.CreateICmpNE(counter, builder.getInt64(0)), loop, done);
    const std::string text = finish_and_join(*function, done, true);
    EXPECT_EQ(count(text, "with.overflow"), 0U) << text;
}

}  // namespace
