// The control skeleton of a generated function. Guest registers live in stack
// slots of the function (see register_shadows.hpp); the only values that cross
// blocks are `cpu`, `memory` and the two parameters of the dispatch block.
#include "recomp/compile_function.hpp"

#include <algorithm>
#include <bit>
#include <map>
#include <optional>
#include <set>

#include <llvm/IR/Function.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Intrinsics.h>
#include <llvm/IR/MDBuilder.h>

#include "recomp/callee_flags.hpp"
#include "recomp/lift.hpp"
#include "recomp/lower.hpp"

namespace vantorel::recomp {

namespace {

using analysis::Cfg;
using analysis::FunctionRange;
using llvm::BasicBlock;
using llvm::Value;

// Number of words of a graph block; a block whose end overflows has none.
std::uint64_t block_words(std::uint64_t start, std::uint64_t length) {
    if (start + length < start) return 0;
    return (length + 3) / 4;
}

class FunctionBuilder {
public:
    FunctionBuilder(FunctionContext& ctx, const FunctionRange& function, const Cfg& cfg)
        : ctx_(ctx), b_(ctx.builder), function_(function), cfg_(cfg) {}

    std::size_t build(Value* resume) {
        auto& context = b_.getContext();
        for (const auto& [start, length] : cfg_.blocks) {
            blocks_.push_back(BasicBlock::Create(context, fmt_block(start), ctx_.function));
        }
        BasicBlock* entry_target = block_at(function_.start);
        if (entry_target == nullptr) entry_target = blocks_.front();

        dispatch_ = BasicBlock::Create(context, "dispatch", ctx_.function);
        b_.SetInsertPoint(dispatch_);
        dispatch_address_ = b_.CreatePHI(b_.getInt64Ty(), 4, "address");
        dispatch_reason_ = b_.CreatePHI(b_.getInt8Ty(), 4, "reason");

        b_.SetInsertPoint(entry_block_);
        Value* is_resume = b_.CreateICmpNE(resume, b_.getInt64(0));
        b_.CreateCondBr(is_resume, dispatch_, entry_target);
        add_dispatch_edge(entry_block_, resume, 2);

        for (std::uint64_t entry : function_.entries) {
            if (BasicBlock* block = block_at(entry)) resume_map_[entry] = block;
        }
        find_loop_heads();

        for (std::size_t i = 0; i < cfg_.blocks.size(); ++i) build_block(i);
        for (std::size_t i = 0; i < ctx_.exits.size(); ++i) build_exit(ctx_.exits[i]);
        build_dispatch();
        return resume_map_.size();
    }

    void set_entry_block(BasicBlock* block) { entry_block_ = block; }
    // The verifier on the helper of the slow ways, when there is one and it is asked for.
    Result<void> finish_helper() const {
        return helper_.function != nullptr ? recomp::finish_helper(ctx_.state, *helper_.function) : Result<void>{};
    }

private:
    static std::string fmt_block(std::uint64_t start) { return "b" + std::to_string(start); }

    BasicBlock* block_at(std::uint64_t address) const {
        auto found = std::lower_bound(cfg_.blocks.begin(), cfg_.blocks.end(), address,
                                      [](const auto& block, std::uint64_t a) { return block.first < a; });
        if (found == cfg_.blocks.end() || found->first != address) return nullptr;
        return blocks_[static_cast<std::size_t>(found - cfg_.blocks.begin())];
    }

    void find_loop_heads() {
        for (const auto& [start, length] : cfg_.blocks) {
            if (length < 4) continue;
            const std::uint64_t words = block_words(start, length);
            if (words == 0) continue;
            const std::uint64_t last = start + (words - 1) * 4;
            const LiftedOp op = lift_word(ctx_.questions.read_word(last), last);
            if (op.kind == OpKind::DirectBranch && op.direct_branch.target <= last) {
                loop_heads_.insert(op.direct_branch.target);
            } else if (op.kind == OpKind::ConditionalBranch && op.conditional_branch.target <= last) {
                loop_heads_.insert(op.conditional_branch.target);
            }
        }
    }

    void add_dispatch_edge(BasicBlock* from, Value* address, std::uint8_t reason) {
        dispatch_address_->addIncoming(address, from);
        dispatch_reason_->addIncoming(b_.getInt8(reason), from);
    }

    // Only an indirect branch enters the dispatch with registers in the slots.
    void jump_to_dispatch(Value* address, std::uint8_t reason) {
        ctx_.shadows->write_back_before(b_.CreateBr(dispatch_));
        add_dispatch_edge(b_.GetInsertBlock(), address, reason);
    }

    BasicBlock* new_block(const char* name) {
        return BasicBlock::Create(b_.getContext(), name, ctx_.function);
    }

    BasicBlock* new_exit(std::uint64_t address) {
        BasicBlock* block = new_block("exit");
        ctx_.exits.emplace_back(block, address);
        return block;
    }

    llvm::CallInst* call_runtime(RuntimeEntry entry, std::uint64_t address, std::uint32_t value) {
        return b_.CreateCall(runtime_func_ref(ctx_, entry),
                             {ctx_.cpu, b_.getInt64(address), b_.getInt32(value)});
    }

    void build_block(std::size_t index) {
        const auto [start, length] = cfg_.blocks[index];
        const std::uint64_t words = block_words(start, length);
        const std::uint64_t end = start + words * 4;
        b_.SetInsertPoint(blocks_[index]);

        Value* count = b_.CreateAdd(load_cpu(ctx_, b_.getInt64Ty(), cpu_offset::icount),
                                    b_.getInt64(length / 4));
        store_cpu(ctx_, count, cpu_offset::icount);
        if (start == function_.start || loop_heads_.count(start) != 0) budget_check(start, count);

        terminated_ = false;
        for (std::uint64_t i = 0; i < words && !terminated_; ++i) {
            const std::uint64_t address = start + i * 4;
            const std::uint32_t word = ctx_.questions.read_word(address);
            const LiftedOp op = lift_word(word, address);
            const bool probed = ctx_.questions.is_probe && ctx_.questions.is_probe(address);
            if (run_ && (probed || !repeatable(op.kind))) {
                if (!probed && ends_on_record(op, address)) {
                    close_run(address, [&] { slow_branch(op, address); });
                } else {
                    close_run_before(address);
                }
            }
            if (probed) {
                b_.CreateCall(runtime_func_ref(ctx_, RuntimeEntry::Probe), {ctx_.cpu, b_.getInt64(address)});
            }
            if (!run_ && repeatable(op.kind)) open_run(address, end);
            if (run_ && run_->shared && checks_nan(op)) give_run_a_slow_way();
            compile_op(op, address, word, end);
        }
        if (!terminated_) {
            if (run_) close_run(end, [&] { slow_jump(end); });
            branch_to(end, block_at(end));
        }
    }

    // A run: instructions of one block that touch nothing but registers and
    // read guest memory at most, so that running them again from the run's
    // start has the same effect. A NaN result of a scalar floating-point
    // operation in a run leaves for the run's slow way: it puts back the
    // registers the run wrote, makes the record current and calls a helper
    // that runs the run again on the record alone, where each NaN calls the
    // runtime and goes on. The fast way thus tests its checks together, at
    // the run's end and before a load from an address it computed since the
    // last test, and has no join after them, which would take a copy of every
    // live register; the code that runs once in a great while costs little to
    // compile.
    struct Run {
        std::uint64_t start = 0;
        BasicBlock* block = nullptr;            // where the run starts
        llvm::Instruction* before = nullptr;    // the instruction before its first, if any
        BasicBlock* last_block = nullptr;       // the function's last block when it started
        BasicBlock* slow_entry = nullptr;       // where its NaN checks go, once it has one
        bool shared = false;                    // whether its checks share a slow way
    };

    // Runs with fewer checks than this leave each check its own cold call:
    // a slow way costs about what that call costs, and its helper code more.
    static constexpr unsigned kChecksForSlowWay = 3;

    static bool repeatable(OpKind kind) {
        switch (kind) {
        case OpKind::Store:
        case OpKind::StorePair:
        case OpKind::Fence:
        case OpKind::AtomicRmw:
        case OpKind::CompareSwap:
        case OpKind::VecStore:
        case OpKind::VecStorePair:
        case OpKind::VecStoreLane: return false;
        default: return kind < OpKind::DirectBranch;
        }
    }

    // Branches whose slow way can end the run itself: both ways then reach
    // the same successors, and the fast way keeps the run's compare.
    bool ends_on_record(const LiftedOp& op, std::uint64_t address) const {
        return op.kind == OpKind::ConditionalBranch ||
               (op.kind == OpKind::DirectBranch && op.direct_branch.target != address);
    }

    void open_run(std::uint64_t address, std::uint64_t end) {
        BasicBlock* block = b_.GetInsertBlock();
        run_ = Run{address, block, block->empty() ? nullptr : &block->back(), &ctx_.function->back(), nullptr,
                   checks_in_run(address, end) >= kChecksForSlowWay};
    }

    // The NaN checks of the run that starts at `address` (up to kChecksForSlowWay).
    unsigned checks_in_run(std::uint64_t address, std::uint64_t end) const {
        unsigned checks = 0;
        for (std::uint64_t at = address; at < end && checks < kChecksForSlowWay; at += 4) {
            if (at != address && ctx_.questions.is_probe && ctx_.questions.is_probe(at)) break;
            const LiftedOp op = lift_word(ctx_.questions.read_word(at), at);
            if (!repeatable(op.kind)) break;
            if (checks_nan(op)) ++checks;
        }
        return checks;
    }

    void give_run_a_slow_way() {
        if (run_->slow_entry == nullptr) run_->slow_entry = new_block("nan_slow");
        ctx_.nan_exit = run_->slow_entry;
    }

    // The slots the fast way of the run wrote: in its first block after its
    // start, and in every block made since.
    std::vector<llvm::AllocaInst*> slots_written(const Run& run) const {
        std::vector<llvm::AllocaInst*> slots;
        auto note = [&](llvm::Instruction& instruction) {
            auto* store = llvm::dyn_cast<llvm::StoreInst>(&instruction);
            if (store == nullptr) return;
            llvm::AllocaInst* slot = ctx_.shadows->slot_at(store->getPointerOperand());
            if (slot != nullptr && std::find(slots.begin(), slots.end(), slot) == slots.end()) slots.push_back(slot);
        };
        auto first = run.before != nullptr ? std::next(run.before->getIterator()) : run.block->begin();
        for (auto it = first; it != run.block->end(); ++it) note(*it);
        for (auto block = std::next(run.last_block->getIterator()); block != ctx_.function->end(); ++block) {
            for (llvm::Instruction& instruction : *block) note(instruction);
        }
        return slots;
    }

    // Ends the run before the instruction at `stop`; `end_slow` ends its slow
    // way with a branch, before which the registers are read back.
    template <class EndSlow>
    void close_run(std::uint64_t stop, EndSlow end_slow) {
        settle_nan_checks(ctx_);
        const Run run = *run_;
        run_.reset();
        ctx_.nan_exit = nullptr;
        if (run.slow_entry == nullptr) return;
        const std::vector<llvm::AllocaInst*> slots = slots_written(run);
        llvm::IRBuilder<> at_start(run.block, run.before != nullptr ? std::next(run.before->getIterator())
                                                                    : run.block->begin());
        std::vector<Value*> saved;
        for (llvm::AllocaInst* slot : slots) saved.push_back(at_start.CreateLoad(slot->getAllocatedType(), slot));

        BasicBlock* fast = b_.GetInsertBlock();
        RegisterShadows* shadows = ctx_.shadows;
        b_.SetInsertPoint(run.slow_entry);
        for (std::size_t i = 0; i < slots.size(); ++i) b_.CreateStore(saved[i], slots[i]);
        BasicBlock* slow = new_block("slow");
        shadows->write_back_before(b_.CreateBr(slow));
        b_.SetInsertPoint(slow);
        const auto [helper, which] = add_slow_way(run.start, stop);
        b_.CreateCall(helper, {ctx_.cpu, ctx_.memory, b_.getInt32(which)});
        ctx_.shadows = nullptr;  // the branch that ends the slow way reads the record
        end_slow();
        shadows->reload_before(b_.GetInsertBlock()->getTerminator());
        ctx_.shadows = shadows;
        for (auto block = slow->getIterator(); block != ctx_.function->end(); ++block) {
            shadows->record_is_current_in(&*block);
        }
        b_.SetInsertPoint(fast);
    }

    // The slow ways of the function's runs, on the record alone, in one
    // helper of the object (code that runs once in a great while, compiled
    // without optimisation) that takes the number of the slow way to run.
    struct Helper {
        llvm::Function* function = nullptr;
        llvm::SwitchInst* ways = nullptr;
        std::optional<FunctionContext> ctx;
    };

    // Adds the instructions from `start` to `stop` as the helper's next slow way.
    std::pair<llvm::Function*, std::uint32_t> add_slow_way(std::uint64_t start, std::uint64_t stop) {
        const llvm::IRBuilderBase::InsertPointGuard keep(b_);
        if (helper_.function == nullptr) {
            llvm::Function* function = define_helper(ctx_.state, *ctx_.function, ctx_.function->getName().str() + ".slow");
            helper_.function = function;
            helper_.ctx.emplace(FunctionContext{ctx_.state, ctx_.questions, function, b_, function->getArg(0),
                                                function->getArg(1), {}, nullptr, nullptr, {}, {}});
            BasicBlock* nowhere = BasicBlock::Create(b_.getContext(), "nowhere", function);
            b_.SetInsertPoint(nowhere);
            b_.CreateUnreachable();
            b_.SetInsertPoint(BasicBlock::Create(b_.getContext(), "entry", function, nowhere));
            helper_.ways = b_.CreateSwitch(function->getArg(2), nowhere);
        }
        const auto which = static_cast<std::uint32_t>(helper_.ways->getNumCases());
        BasicBlock* way = BasicBlock::Create(b_.getContext(), "way", helper_.function);
        helper_.ways->addCase(b_.getInt32(which), way);
        b_.SetInsertPoint(way);
        for (std::uint64_t address = start; address < stop; address += 4) {
            const std::uint32_t word = ctx_.questions.read_word(address);
            lower_op(*helper_.ctx, lift_word(word, address), address, word);
        }
        b_.CreateRetVoid();
        return {helper_.function, which};
    }

    // Ends the run before `stop`, an instruction that the fast way goes on with.
    void close_run_before(std::uint64_t stop) {
        // Made before the slow way, whose blocks all run on the record.
        BasicBlock* join = run_->slow_entry != nullptr ? new_block("after_slow") : nullptr;
        close_run(stop, [&] { b_.CreateBr(join); });
        if (join == nullptr) return;
        b_.CreateBr(join);
        b_.SetInsertPoint(join);
    }

    // The slow way's end at the run's closing branch.
    void slow_branch(const LiftedOp& op, std::uint64_t address) {
        if (op.kind == OpKind::ConditionalBranch) {
            conditional_branch(op.conditional_branch, address);
        } else {
            slow_jump(op.direct_branch.target);
        }
    }

    void slow_jump(std::uint64_t target) {
        BasicBlock* block = block_at(target);
        b_.CreateBr(block != nullptr ? block : new_exit(target));
    }

    void budget_check(std::uint64_t start, Value* count) {
        BasicBlock* yield = new_block("yield");
        BasicBlock* go_on = new_block("counted");
        Value* over = b_.CreateICmpUGE(count, b_.getInt64(kInstructionBudget));
        llvm::MDBuilder md(b_.getContext());
        b_.CreateCondBr(over, yield, go_on, md.createUnlikelyBranchWeights());
        b_.SetInsertPoint(yield);
        ctx_.shadows->counts_only(call_runtime(RuntimeEntry::Yield, start, kHintBudget));
        b_.CreateBr(go_on);
        b_.SetInsertPoint(go_on);
    }

    void compile_op(const LiftedOp& op, std::uint64_t a, std::uint32_t word, std::uint64_t end) {
        switch (op.kind) {
        case OpKind::DirectBranch:
            if (op.direct_branch.target == a) {
                call_runtime(RuntimeEntry::Trap, a, kTrapSelfLoop);
                b_.CreateRetVoid();
            } else {
                branch_to(op.direct_branch.target, block_at(op.direct_branch.target));
            }
            terminated_ = true;
            break;
        case OpKind::ConditionalBranch: conditional_branch(op.conditional_branch, a); break;
        case OpKind::DirectCall:
            store_cpu(ctx_, b_.getInt64(a + 4), cpu_offset::x(30));
            return_check(call_address(op.direct_call.target, a + 4), a, end);
            break;
        case OpKind::RegisterCall: {
            Value* target = read_reg(ctx_, op.register_call.reg, true);
            store_cpu(ctx_, b_.getInt64(a + 4), cpu_offset::x(30));
            return_check(b_.CreateCall(runtime_func_ref(ctx_, RuntimeEntry::Call), {ctx_.cpu, target}), a, end);
            break;
        }
        case OpKind::RegisterBranch: register_branch(op.register_branch, a); break;
        case OpKind::FunctionReturn:
            store_cpu(ctx_, load_cpu(ctx_, b_.getInt64Ty(), cpu_offset::x(30)), cpu_offset::pc);
            b_.CreateRetVoid();
            terminated_ = true;
            break;
        case OpKind::TrapInstruction:
            call_runtime(RuntimeEntry::Trap, a, op.trap_instruction.imm16);
            b_.CreateRetVoid();
            terminated_ = true;
            break;
        case OpKind::SupervisorCall:
            call_runtime(RuntimeEntry::Svc, a, op.supervisor_call.imm16);
            runtime_call_continuation(a, end);
            break;
        case OpKind::CounterRead: {
            const RegRef reg = op.counter_read.reg;
            call_runtime(RuntimeEntry::Counter, a, reg.form == RegForm::Gpr ? reg.num : 31);
            runtime_call_continuation(a, end);
            break;
        }
        case OpKind::WaitHint:
            call_runtime(RuntimeEntry::Yield, a, op.wait_hint.hint);
            runtime_call_continuation(a, end);
            break;
        case OpKind::Unhandled: call_runtime(RuntimeEntry::Unhandled, a, word); break;
        default: lower_op(ctx_, op, a, word); break;
        }
    }

    void conditional_branch(const ConditionalBranch& op, std::uint64_t a) {
        Value* holds = nullptr;
        switch (op.form) {
        case BranchForm::Condition:
            holds = b_.CreateICmpNE(eval_cond(ctx_, op.cond), b_.getInt8(0));
            break;
        case BranchForm::CompareZero: {
            Value* value = read_reg(ctx_, op.reg, op.is64);
            Value* zero = llvm::ConstantInt::get(value->getType(), 0);
            holds = op.negate ? b_.CreateICmpNE(value, zero) : b_.CreateICmpEQ(value, zero);
            break;
        }
        case BranchForm::TestBit: {
            Value* bit = b_.CreateAnd(read_reg(ctx_, op.reg, true), b_.getInt64(1ull << (op.bit % 64)));
            holds = op.negate ? b_.CreateICmpNE(bit, b_.getInt64(0)) : b_.CreateICmpEQ(bit, b_.getInt64(0));
            break;
        }
        }
        BasicBlock* taken = block_at(op.target);
        if (taken == nullptr) taken = new_exit(op.target);
        BasicBlock* fall_through = block_at(a + 4);
        if (fall_through == nullptr) fall_through = new_exit(a + 4);
        b_.CreateCondBr(holds, taken, fall_through);
        terminated_ = true;
    }

    void register_branch(const RegisterBranch& op, std::uint64_t a) {
        Value* target = read_reg(ctx_, op.reg, true);
        terminated_ = true;
        auto table = std::find_if(cfg_.jump_tables.begin(), cfg_.jump_tables.end(),
                                  [&](const analysis::JumpTable& t) { return t.site == a; });
        if (table == cfg_.jump_tables.end()) {
            jump_to_dispatch(target, 1);
            return;
        }
        std::vector<std::uint64_t> targets = table->targets;
        std::sort(targets.begin(), targets.end());
        targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
        std::erase_if(targets, [&](std::uint64_t value) { return block_at(value) == nullptr; });
        // The branch goes on the target's place among the words from the lowest
        // target (a rotation, so that every other value still misses), which
        // the code generator can turn into a host jump table.
        const std::uint64_t lowest = targets.empty() ? 0 : targets.front();
        unsigned shift = 63;
        for (std::uint64_t value : targets) {
            if (value != lowest) shift = std::min<unsigned>(shift, std::countr_zero(value - lowest));
        }
        if (targets.size() < 2) shift = 0;
        Value* index = b_.CreateSub(target, b_.getInt64(lowest));
        if (shift != 0) {
            index = b_.CreateIntrinsic(llvm::Intrinsic::fshr, {b_.getInt64Ty()}, {index, index, b_.getInt64(shift)});
        }
        BasicBlock* miss = new_block("table_miss");
        auto* branch = b_.CreateSwitch(index, miss, static_cast<unsigned>(targets.size()));
        for (std::uint64_t value : targets) branch->addCase(b_.getInt64((value - lowest) >> shift), block_at(value));
        b_.SetInsertPoint(miss);
        b_.CreateCall(runtime_func_ref(ctx_, RuntimeEntry::Miss), {ctx_.cpu, target});
        b_.CreateRetVoid();
    }

    // After a call: continue where the callee says execution goes on. The
    // continuation reads the registers back for both ways into it, the
    // return and the dispatch.
    void return_check(llvm::CallInst* call, std::uint64_t a, std::uint64_t end) {
        const std::uint64_t r = a + 4;
        BasicBlock* continuation = new_block("after_call");
        ctx_.shadows->reload_on_return(call, continuation);
        Value* pc = load_cpu(ctx_, b_.getInt64Ty(), cpu_offset::pc);
        b_.CreateCondBr(b_.CreateICmpEQ(pc, b_.getInt64(r)), continuation, dispatch_);
        add_dispatch_edge(b_.GetInsertBlock(), pc, 0);
        b_.SetInsertPoint(continuation);
        if (r < end) {
            resume_map_[r] = continuation;
            return;
        }
        BasicBlock* next = block_at(end);
        if (next != nullptr) {
            resume_map_[r] = continuation;
        } else {
            next = new_exit(end);
        }
        b_.CreateBr(next);
        terminated_ = true;
    }

    void runtime_call_continuation(std::uint64_t a, std::uint64_t end) {
        const std::uint64_t r = a + 4;
        if (r < end) {
            BasicBlock* continuation = new_block("after_runtime_call");
            resume_map_[r] = continuation;
            b_.CreateBr(continuation);
            b_.SetInsertPoint(continuation);
        } else if (BasicBlock* next = block_at(end)) {
            resume_map_[end] = next;
        }
    }

    void check_host_stack(Value* address) {
        Value* sp = b_.CreatePtrToInt(
            b_.CreateIntrinsic(llvm::Intrinsic::stacksave, {b_.getPtrTy()}, {}), b_.getInt64Ty());
        Value* limit = load_cpu(ctx_, b_.getInt64Ty(), cpu_offset::stack_limit);
        BasicBlock* stop = new_block("stack_stop");
        BasicBlock* go_on = new_block("stack_ok");
        llvm::MDBuilder md(b_.getContext());
        // Both ways leave the function with the record current: write the
        // slots back once, before the test, instead of on each way.
        ctx_.shadows->write_back_before(
            b_.CreateCondBr(b_.CreateICmpULT(sp, limit), stop, go_on, md.createUnlikelyBranchWeights()));
        b_.SetInsertPoint(stop);
        store_cpu(ctx_, address, cpu_offset::pc);
        b_.CreateRetVoid();
        b_.SetInsertPoint(go_on);
    }

    // A call of a constant guest address: directly when a compiled function
    // starts there, else through the runtime. A tail transfer has no
    // return address.
    llvm::CallInst* call_address(std::uint64_t target, std::optional<std::uint64_t> return_address) {
        const Resolved resolved = ctx_.questions.resolve(target);
        llvm::CallInst* call = nullptr;
        if (!resolved.known) {
            call = b_.CreateCall(runtime_func_ref(ctx_, RuntimeEntry::Call),
                                 {ctx_.cpu, b_.getInt64(resolved.address)});
        } else {
            auto& ids = ctx_.state.function_ids;
            auto found = ids.find(resolved.address);
            if (found == ids.end()) {
                auto* imported = llvm::Function::Create(ctx_.state.signature, llvm::GlobalValue::ExternalLinkage,
                                                        function_symbol(resolved.address), *ctx_.state.module);
                imported->setDoesNotThrow();
                found = ids.emplace(resolved.address, imported).first;
            }
            call = b_.CreateCall(found->second, {ctx_.cpu, b_.getInt64(0)});
            if (ctx_.shadows != nullptr && flags_dead_across_call(ctx_.questions, resolved.address, return_address)) {
                ctx_.shadows->flags_unread_by(call);
            }
        }
        if (!return_address) call->setTailCall();
        return call;
    }

    // A transfer to a constant address: a jump inside the function, else a
    // tail transfer.
    void branch_to(std::uint64_t target, BasicBlock* block) {
        if (block != nullptr) {
            b_.CreateBr(block);
            return;
        }
        tail_transfer(target);
    }

    void tail_transfer(std::uint64_t target) {
        check_host_stack(b_.getInt64(ctx_.questions.resolve(target).address));
        call_address(target, std::nullopt);
        b_.CreateRetVoid();
    }

    void build_exit(std::pair<BasicBlock*, std::uint64_t> exit) {
        b_.SetInsertPoint(exit.first);
        tail_transfer(exit.second);
    }

    // The dispatch runs on the record alone: every way into it leaves the
    // record current, and every resume reads the registers back into the slots.
    void build_dispatch() {
        const std::size_t first_block = ctx_.function->size();
        b_.SetInsertPoint(dispatch_);
        BasicBlock* reason_two = new_block("reason_miss_test");
        auto* branch = b_.CreateSwitch(dispatch_address_, reason_two, static_cast<unsigned>(resume_map_.size()));
        for (const auto& [address, block] : resume_map_) {
            if (ctx_.shadows->reloads_on_entry(block)) {
                branch->addCase(b_.getInt64(address), block);
                continue;
            }
            BasicBlock* resume = new_block("resume");
            b_.SetInsertPoint(resume);
            ctx_.shadows->reload_before(b_.CreateBr(block));
            branch->addCase(b_.getInt64(address), resume);
        }

        BasicBlock* reason_one = new_block("reason_call_test");
        BasicBlock* miss = new_block("resume_miss");
        BasicBlock* call = new_block("indirect_call");
        BasicBlock* leave = new_block("leave");
        b_.SetInsertPoint(reason_two);
        b_.CreateCondBr(b_.CreateICmpEQ(dispatch_reason_, b_.getInt8(2)), miss, reason_one);
        b_.SetInsertPoint(reason_one);
        b_.CreateCondBr(b_.CreateICmpEQ(dispatch_reason_, b_.getInt8(1)), call, leave);
        b_.SetInsertPoint(miss);
        b_.CreateCall(runtime_func_ref(ctx_, RuntimeEntry::Miss), {ctx_.cpu, dispatch_address_});
        b_.CreateRetVoid();
        b_.SetInsertPoint(call);
        check_host_stack(dispatch_address_);
        b_.CreateCall(runtime_func_ref(ctx_, RuntimeEntry::Call), {ctx_.cpu, dispatch_address_})->setTailCall();
        b_.CreateRetVoid();
        b_.SetInsertPoint(leave);
        b_.CreateRetVoid();

        ctx_.shadows->record_is_current_in(dispatch_);
        auto block = ctx_.function->begin();
        std::advance(block, first_block);
        for (; block != ctx_.function->end(); ++block) ctx_.shadows->record_is_current_in(&*block);
    }

    FunctionContext& ctx_;
    llvm::IRBuilder<>& b_;
    const FunctionRange& function_;
    const Cfg& cfg_;
    std::vector<BasicBlock*> blocks_;
    BasicBlock* entry_block_ = nullptr;
    BasicBlock* dispatch_ = nullptr;
    llvm::PHINode* dispatch_address_ = nullptr;
    llvm::PHINode* dispatch_reason_ = nullptr;
    std::map<std::uint64_t, BasicBlock*> resume_map_;
    std::set<std::uint64_t> loop_heads_;
    bool terminated_ = false;
    std::optional<Run> run_;
    Helper helper_;
};

}  // namespace

Result<void> compile_function(ObjectState& state, const FunctionRange& function, const Cfg& cfg,
                              const GuestQuestions& questions) {
    llvm::Function* host = state.function_ids.at(function.start);
    if (!host->empty()) host->deleteBody();
    // Adjacent register fields are written one by one; a wider load of them
    // (the code generator merges neighbouring copies into vector moves) would
    // wait for both stores instead of taking their values forwarded.
    host->addFnAttr(llvm::Attribute::NoImplicitFloat);
    llvm::IRBuilder<> builder(*state.context);
    FunctionContext ctx{state, questions, host, builder, nullptr, nullptr, {}, nullptr, nullptr, {}, {}};
    BasicBlock* entry = BasicBlock::Create(*state.context, "entry", host);
    builder.SetInsertPoint(entry);
    ctx.cpu = host->getArg(0);
    Value* resume = host->getArg(1);

    if (cfg.blocks.empty()) {
        // Nothing to run: hand the first word to the runtime as untranslated.
        builder.CreateCall(state.imports[RuntimeEntry::Unhandled],
                           {ctx.cpu, builder.getInt64(function.start),
                            builder.getInt32(questions.read_word(function.start))});
        builder.CreateRetVoid();
        return finish_function(state, *host);
    }

    ctx.memory = load_cpu(ctx, builder.getPtrTy(), cpu_offset::memory_base);
    RegisterShadows shadows(*host, ctx.cpu, state.tbaa_cpu);
    ctx.shadows = &shadows;
    FunctionBuilder body(ctx, function, cfg);
    body.set_entry_block(entry);
    const std::size_t resume_points = body.build(resume);
    if (auto helper = body.finish_helper(); !helper) return helper;
    shadows.synchronise();
    auto finished = finish_function(state, *host);
    if (!finished) return finished;
    state.resume_points += resume_points;
    return {};
}

}  // namespace vantorel::recomp
