// Stack slots for the registers of one generated function, and the record
// updates around calls and returns.
//
// Which slots a write-back stores comes from a forward data-flow pass over the
// finished function: a slot is dirty from a store into it until the next point
// where the record is made current (a call, or an explicit write-back) or read
// back (after a call, or at a resume).
#include "recomp/register_shadows.hpp"

#include <algorithm>
#include <optional>

#include <llvm/ADT/PostOrderIterator.h>
#include <llvm/IR/CFG.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/Instructions.h>

#include "common/error.hpp"
#include "recomp/cpu_layout.hpp"

namespace vantorel::recomp {

namespace {

constexpr std::size_t kIcountSlot = 36;

struct FieldSlot {
    std::size_t index;
    unsigned bytes;  // the width the field is accessed with
};

// The slot of the record field at `offset`; none for fields kept in the record.
std::optional<FieldSlot> field_slot(std::uint64_t offset) {
    if (offset <= cpu_offset::sp) {
        if (offset % 8 != 0) internal_failure("a general register was accessed at an unaligned offset");
        return FieldSlot{offset / 8, 8};
    }
    if (offset >= cpu_offset::nf && offset <= cpu_offset::vf) return FieldSlot{32 + (offset - cpu_offset::nf), 1};
    if (offset == cpu_offset::icount) return FieldSlot{kIcountSlot, 8};
    return std::nullopt;
}

constexpr std::size_t kFirstVectorSlot = 37;

std::uint64_t slot_offset(std::size_t index) {
    if (index < 32) return cpu_offset::x(static_cast<unsigned>(index));
    if (index < 36) return cpu_offset::nf + (index - 32);
    if (index == kIcountSlot) return cpu_offset::icount;
    return cpu_offset::vr(static_cast<unsigned>(index - kFirstVectorSlot));
}

// Calls the record must be current for: everything but intrinsics and
// functions that touch no memory (the CRC helper).
bool reads_record(const llvm::Instruction& instruction) {
    const auto* call = llvm::dyn_cast<llvm::CallInst>(&instruction);
    if (call == nullptr) return false;
    const llvm::Function* callee = call->getCalledFunction();
    if (callee == nullptr) return true;
    return !callee->isIntrinsic() && !callee->doesNotAccessMemory();
}

// A return right after such a call leaves the record as the callee left it.
bool follows_record_call(const llvm::Instruction& ret) {
    const llvm::Instruction* previous = ret.getPrevNode();
    return previous != nullptr && reads_record(*previous);
}

}  // namespace

RegisterShadows::RegisterShadows(llvm::Function& function, llvm::Value* cpu, llvm::MDNode* tbaa_cpu)
    : function_(function), cpu_(cpu), tbaa_cpu_(tbaa_cpu) {}

llvm::AllocaInst* RegisterShadows::slot(llvm::Type* type, std::uint64_t offset) {
    const auto field = field_slot(offset);
    if (!field) return nullptr;
    if (type->getPrimitiveSizeInBits() != field->bytes * 8u || !type->isIntegerTy()) {
        internal_failure("a shadowed register field was accessed with another type");
    }
    llvm::AllocaInst*& slot = slots_[field->index];
    if (slot == nullptr) slot = make_slot(field->index, type);
    return slot;
}

std::optional<RegisterShadows::VectorSlot> RegisterShadows::vector_slot(std::uint64_t offset) {
    if (offset < cpu_offset::vr0 || offset >= cpu_offset::vr(32)) return std::nullopt;
    const std::uint64_t reg = (offset - cpu_offset::vr0) / 16;
    llvm::AllocaInst*& slot = slots_[kFirstVectorSlot + reg];
    if (slot == nullptr) {
        auto* two_words = llvm::FixedVectorType::get(llvm::Type::getInt64Ty(function_.getContext()), 2);
        slot = make_slot(kFirstVectorSlot + reg, two_words);
    }
    return VectorSlot{slot, static_cast<unsigned>((offset - cpu_offset::vr0) % 16)};
}

llvm::AllocaInst* RegisterShadows::slot_at(const llvm::Value* pointer) const {
    const auto* alloca = llvm::dyn_cast<llvm::AllocaInst>(pointer);
    if (alloca == nullptr) return nullptr;
    const auto found = std::find(slots_.begin(), slots_.end(), alloca);
    return found == slots_.end() ? nullptr : *found;
}

llvm::AllocaInst* RegisterShadows::make_slot(std::size_t index, llvm::Type* type) {
    llvm::BasicBlock& entry = function_.getEntryBlock();
    llvm::IRBuilder<> b(&entry, entry.begin());
    auto* alloca = b.CreateAlloca(type, nullptr, "r" + std::to_string(index));
    b.SetInsertPoint(alloca->getNextNode());
    auto* initial = b.CreateLoad(type, field(b, index));
    initial->setMetadata(llvm::LLVMContext::MD_tbaa, tbaa_cpu_);
    initial_stores_.insert(b.CreateStore(initial, alloca));
    return alloca;
}

void RegisterShadows::write_back_before(llvm::Instruction* branch) { write_back_points_.insert(branch); }
void RegisterShadows::reload_before(llvm::Instruction* branch) { reload_points_.push_back(branch); }
void RegisterShadows::record_is_current_in(llvm::BasicBlock* block) { current_blocks_.insert(block); }
void RegisterShadows::counts_only(llvm::CallInst* call) { counting_calls_.insert(call); }

void RegisterShadows::flags_unread_by(llvm::CallInst* call) { calls_with_dead_flags_.insert(call); }

void RegisterShadows::reload_on_return(llvm::CallInst* call, llvm::BasicBlock* continuation) {
    calls_without_reload_.insert(call);
    reloading_blocks_.insert(continuation);
}

bool RegisterShadows::reloads_on_entry(const llvm::BasicBlock* block) const {
    return reloading_blocks_.count(block) != 0;
}

bool RegisterShadows::is_current(const llvm::BasicBlock& block) const {
    return current_blocks_.count(&block) != 0;
}

RegisterShadows::SlotMask RegisterShadows::written_by(const llvm::Instruction& instruction) const {
    const auto* store = llvm::dyn_cast<llvm::StoreInst>(&instruction);
    if (store == nullptr || initial_stores_.count(store) != 0) return 0;
    for (std::size_t i = 0; i < kSlots; ++i) {
        if (slots_[i] != nullptr && store->getPointerOperand() == slots_[i]) return SlotMask{1} << i;
    }
    return 0;
}

// The effect of one instruction on the dirty slots; with `write_backs` and
// `reloads` given, also the places that need them.
RegisterShadows::SlotMask RegisterShadows::step(llvm::Instruction& instruction, SlotMask dirty,
                                                std::vector<SlotSite>* write_backs,
                                                std::vector<SlotSite>* reloads) const {
    if (counting_calls_.count(&instruction) != 0) {
        // The slots that still equal the record are read back as well: their
        // values then need not live across the call.
        const SlotMask count = slots_[kIcountSlot] != nullptr ? SlotMask{1} << kIcountSlot : 0;
        if (write_backs != nullptr) {
            write_backs->push_back({&instruction, dirty & count});
            reloads->push_back({instruction.getNextNode(), (kAllSlots & ~dirty) | count});
        }
        return dirty & ~count;
    }
    if (reads_record(instruction)) {
        if (write_backs != nullptr) {
            const bool flags_unread = calls_with_dead_flags_.count(&instruction) != 0;
            write_backs->push_back({&instruction, flags_unread ? dirty & ~kFlagSlots : dirty});
            llvm::Instruction* next = instruction.getNextNode();
            if (!llvm::isa<llvm::ReturnInst>(next) && calls_without_reload_.count(&instruction) == 0) {
                reloads->push_back({next, kAllSlots});
            }
        }
        return 0;
    }
    if (llvm::isa<llvm::ReturnInst>(instruction) || write_back_points_.count(&instruction) != 0) {
        if (write_backs != nullptr && !follows_record_call(instruction)) {
            write_backs->push_back({&instruction, dirty});
        }
        return 0;
    }
    return dirty | written_by(instruction);
}

// The dirty slots at the start of every block, by block number in the
// function, to a fixed point over the blocks in reverse post-order.
std::vector<RegisterShadows::SlotMask> RegisterShadows::dirty_on_entry() const {
    std::unordered_map<const llvm::BasicBlock*, std::size_t> number;
    for (const llvm::BasicBlock& block : function_) number.emplace(&block, number.size());
    std::vector<SlotMask> in(number.size(), 0);
    llvm::ReversePostOrderTraversal<llvm::Function*> order(&function_);
    bool changed = true;
    while (changed) {
        changed = false;
        for (llvm::BasicBlock* block : order) {
            if (is_current(*block)) continue;
            SlotMask dirty = reloads_on_entry(block) ? 0 : in[number.at(block)];
            for (llvm::Instruction& instruction : *block) dirty = step(instruction, dirty, nullptr, nullptr);
            for (llvm::BasicBlock* successor : llvm::successors(block)) {
                if (is_current(*successor)) continue;
                SlotMask& target = in[number.at(successor)];
                if ((target | dirty) != target) {
                    target |= dirty;
                    changed = true;
                }
            }
        }
    }
    return in;
}

llvm::Value* RegisterShadows::field(llvm::IRBuilder<>& b, std::size_t index) const {
    const std::uint64_t offset = slot_offset(index);
    return offset == 0 ? cpu_ : b.CreateConstInBoundsGEP1_64(b.getInt8Ty(), cpu_, offset);
}

void RegisterShadows::write_back(const SlotSite& site) {
    llvm::IRBuilder<> b(site.before);
    for (std::size_t i = 0; i < kSlots; ++i) {
        if ((site.slots & (SlotMask{1} << i)) == 0) continue;
        auto* value = b.CreateLoad(slots_[i]->getAllocatedType(), slots_[i]);
        b.CreateStore(value, field(b, i))->setMetadata(llvm::LLVMContext::MD_tbaa, tbaa_cpu_);
    }
}

void RegisterShadows::reload(const SlotSite& site) {
    llvm::IRBuilder<> b(site.before);
    for (std::size_t i = 0; i < kSlots; ++i) {
        if (slots_[i] == nullptr || (site.slots & (SlotMask{1} << i)) == 0) continue;
        auto* value = b.CreateLoad(slots_[i]->getAllocatedType(), field(b, i));
        value->setMetadata(llvm::LLVMContext::MD_tbaa, tbaa_cpu_);
        b.CreateStore(value, slots_[i]);
    }
}

void RegisterShadows::synchronise() {
    const std::vector<SlotMask> in = dirty_on_entry();
    std::vector<SlotSite> write_backs;
    std::vector<SlotSite> reloads;
    for (llvm::Instruction* before : reload_points_) reloads.push_back({before, kAllSlots});
    std::size_t index = 0;
    for (llvm::BasicBlock& block : function_) {
        SlotMask dirty = reloads_on_entry(&block) ? 0 : in[index];
        ++index;
        if (is_current(block)) continue;
        if (reloads_on_entry(&block)) reloads.push_back({&*block.getFirstInsertionPt(), kAllSlots});
        for (llvm::Instruction& instruction : block) dirty = step(instruction, dirty, &write_backs, &reloads);
    }
    for (const SlotSite& site : write_backs) write_back(site);
    for (const SlotSite& site : reloads) reload(site);
}

}  // namespace vantorel::recomp
