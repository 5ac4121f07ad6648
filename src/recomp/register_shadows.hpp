// The general registers, SP, the four flag bytes, the instruction count and the
// SIMD and floating-point registers of one generated function, kept in stack
// slots instead of the register record.
//
// The optimiser turns the slots into SSA values, so that a register that an
// operation writes reaches the next reader without a store and a load through
// the record. The record is brought up to date where anything outside the
// function can look at it: before every call that may read the record and
// before every return, with the slots written since the record was last
// current; after such a call the slots are read back, since the callee or the
// runtime may have changed any register. The budget yield is the exception: the
// runtime takes and resets the instruction count there and nothing else, so
// registers stay in the slots across it and loops keep no record-ready copies.
// Reading every register back there would also give each loop head a phi per
// live register, a web whose cost in the code generator grows far faster than
// the function.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include <llvm/IR/IRBuilder.h>

namespace vantorel::recomp {

class RegisterShadows {
public:
    RegisterShadows(llvm::Function& function, llvm::Value* cpu, llvm::MDNode* tbaa_cpu);

    // The slot that stands for the record field at `offset` when it is
    // accessed as `type`; nullptr when the field is not shadowed. A slot is
    // made on first use and filled from the record on entry.
    llvm::AllocaInst* slot(llvm::Type* type, std::uint64_t offset);
    // The 128-bit slot of the SIMD register whose bytes hold `offset`, and the
    // offset's byte within it; none outside the SIMD registers. Accesses of
    // any width and type take their bits from it (see load_cpu, store_cpu).
    struct VectorSlot {
        llvm::AllocaInst* slot;
        unsigned byte;
    };
    std::optional<VectorSlot> vector_slot(std::uint64_t offset);

    // The slot that `pointer` is, or nullptr.
    llvm::AllocaInst* slot_at(const llvm::Value* pointer) const;

    // Where control goes on with the record as the only state (the resume
    // dispatch), or leaves the function on every way from here (a tail
    // transfer's stack test): write the slots back before `branch`.
    void write_back_before(llvm::Instruction* branch);
    // Where control comes back from such a place: read the slots before `branch`.
    void reload_before(llvm::Instruction* branch);
    // After `call`, the registers are read back at the start of
    // `continuation` instead of right after the call: the continuation is
    // reached only from the call (through its return check) and from the
    // dispatch, and the record is current on both ways.
    void reload_on_return(llvm::CallInst* call, llvm::BasicBlock* continuation);
    bool reloads_on_entry(const llvm::BasicBlock* block) const;
    // A block that only runs while the record is current and never touches the
    // slots: its calls and returns need no write-back and no read-back.
    void record_is_current_in(llvm::BasicBlock* block);
    // A call across which nothing reads the caller's flags before they are
    // written again: the flags are not written back before it (they are read
    // back after it).
    void flags_unread_by(llvm::CallInst* call);
    // A runtime call that reads and writes the instruction count alone (the
    // budget yield): only `icount` is written back before it, and read after it
    // with the registers the function has not changed.
    void counts_only(llvm::CallInst* call);

    // Inserts the write-backs and read-backs around every call and return of
    // the finished function, and at the points named above.
    void synchronise();

private:
    using SlotMask = unsigned __int128;  // bit i: slot i may differ from the record
    static constexpr std::size_t kSlots = 69;  // x0-x30, sp, nf, zf, cf, vf, icount, v0-v31
    static constexpr SlotMask kAllSlots = (SlotMask{1} << kSlots) - 1;
    static constexpr SlotMask kFlagSlots = SlotMask{15} << 32;  // nf, zf, cf, vf

    // Slots written back to the record, or read back from it, before an instruction.
    struct SlotSite {
        llvm::Instruction* before;
        SlotMask slots;
    };

    llvm::AllocaInst* make_slot(std::size_t index, llvm::Type* type);
    bool is_current(const llvm::BasicBlock& block) const;
    SlotMask written_by(const llvm::Instruction& instruction) const;
    std::vector<SlotMask> dirty_on_entry() const;
    SlotMask step(llvm::Instruction& instruction, SlotMask dirty, std::vector<SlotSite>* write_backs,
                  std::vector<SlotSite>* reloads) const;
    llvm::Value* field(llvm::IRBuilder<>& builder, std::size_t index) const;
    void write_back(const SlotSite& site);
    void reload(const SlotSite& site);

    llvm::Function& function_;
    llvm::Value* cpu_;
    llvm::MDNode* tbaa_cpu_;
    std::array<llvm::AllocaInst*, kSlots> slots_{};
    std::unordered_set<const llvm::Instruction*> initial_stores_;
    std::unordered_set<const llvm::Instruction*> write_back_points_;
    std::vector<llvm::Instruction*> reload_points_;
    std::unordered_set<const llvm::Instruction*> calls_without_reload_;
    std::unordered_set<const llvm::Instruction*> counting_calls_;
    std::unordered_set<const llvm::Instruction*> calls_with_dead_flags_;
    std::unordered_set<const llvm::BasicBlock*> reloading_blocks_;
    std::unordered_set<const llvm::BasicBlock*> current_blocks_;
};

}  // namespace vantorel::recomp
