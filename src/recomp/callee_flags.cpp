#include "recomp/callee_flags.hpp"

#include <array>
#include <utility>

#include "analysis/branch.hpp"

#include "recomp/lift.hpp"
#include "recomp/lower.hpp"

namespace vantorel::recomp {
namespace {

// How far the look goes, in instructions over all the ways of one call:
// most callees set the flags within a few stores or return early.
constexpr unsigned kLookAhead = 64;

enum class FlagUse { Sets, Blocks, Neither };

// An instruction's relation to the flags, for the kinds whose lowering never
// calls out; every other kind blocks.
FlagUse flag_use(const LiftedOp& op) {
    switch (op.kind) {
    case OpKind::ArithLogic: return op.arith_logic.set_flags ? FlagUse::Sets : FlagUse::Neither;
    case OpKind::FpCompare: return FlagUse::Sets;
    case OpKind::FpBinary: return checks_nan(op) ? FlagUse::Blocks : FlagUse::Neither;
    case OpKind::MoveWide:
    case OpKind::Bitfield:
    case OpKind::Extract:
    case OpKind::ShiftVar:
    case OpKind::MulAdd:
    case OpKind::MulAddLong:
    case OpKind::MulHigh:
    case OpKind::Divide:
    case OpKind::BitOp:
    case OpKind::SetConstant:
    case OpKind::Load:
    case OpKind::Store:
    case OpKind::LoadPair:
    case OpKind::StorePair:
    case OpKind::ReadThreadPointer:
    case OpKind::Nop:
    case OpKind::VecLoad:
    case OpKind::VecStore:
    case OpKind::VecLoadPair:
    case OpKind::VecStorePair:
    case OpKind::VecSetConstant:
    case OpKind::VecMove:
    case OpKind::GprToVec:
    case OpKind::VecToGpr:
    case OpKind::FpUnary:
    case OpKind::FpMulAdd:
    case OpKind::FpConvert:
    case OpKind::IntToFp:
    case OpKind::FpToInt: return FlagUse::Neither;
    default: return FlagUse::Blocks;
    }
}

bool is_x30(const RegRef& reg) { return reg.form == RegForm::Gpr && reg.num == 30; }

// One way through the callee, with where its stack pointer and the return
// address stand relative to the callee's entry.
struct Way {
    std::uint64_t address = 0;
    std::uint64_t sp_offset = 0;      // stack pointer minus the one at entry (mod 2^64)
    std::uint64_t saved_at = 0;       // where the return address sits, relative to the entry's stack pointer
    bool sp_known = true;
    bool saved = false;               // saved_at holds the return address
    bool x30_is_return = true;        // X30 holds the return address

    // The frame offset that an access of `mem` starts at, when known.
    std::optional<std::uint64_t> frame_offset(const MemOperand& mem) const {
        if (!sp_known || mem.base.form != RegForm::Sp || mem.mode != MemMode::Immediate) return std::nullopt;
        return sp_offset + (mem.writeback == Writeback::PostIndex ? 0 : mem.offset);
    }

    void write_back_base(const MemOperand& mem) {
        if (mem.base.form == RegForm::Sp && mem.writeback != Writeback::None) {
            if (mem.mode == MemMode::Immediate) sp_offset += mem.offset;
            else sp_known = false;
        }
    }

    // A store of `bytes` bytes at `mem`; `x30_at` is where within them X30 is
    // stored (a multiple of 8), when it is.
    void store(const MemOperand& mem, std::uint64_t bytes, std::optional<std::uint64_t> x30_at) {
        const std::optional<std::uint64_t> at = frame_offset(mem);
        // Unsigned differences: the two ranges overlap when either starts inside the other.
        if (!at || (saved && (saved_at - *at < bytes || *at - saved_at < 8))) saved = false;
        if (at && x30_at && x30_is_return) {
            saved = true;
            saved_at = *at + *x30_at;
        }
        write_back_base(mem);
    }

    // A load whose destinations include X30 at `x30_at` within the access at
    // `mem`: X30 holds the return address again when the load reads it back,
    // whole, from the slot it was saved to.
    void load_x30(const MemOperand& mem, bool eight_bytes, std::uint64_t x30_at) {
        const std::optional<std::uint64_t> at = frame_offset(mem);
        x30_is_return = eight_bytes && at && saved && *at + x30_at == saved_at;
    }

    void step(const LiftedOp& op, std::uint32_t word) {
        bool x30_loaded = false;
        switch (op.kind) {
        case OpKind::Store: {
            const Store& s = op.store;
            store(s.mem, 1u << s.size, s.size == 3 && is_x30(s.src) ? std::optional<std::uint64_t>(0) : std::nullopt);
            break;
        }
        case OpKind::StorePair: {
            const StorePair& s = op.store_pair;
            const std::uint64_t each = 1u << s.size;
            std::optional<std::uint64_t> x30_at;
            if (s.size == 3 && is_x30(s.rt2)) x30_at = each;
            if (s.size == 3 && is_x30(s.rt)) x30_at = 0;
            store(s.mem, 2 * each, x30_at);
            break;
        }
        case OpKind::VecStore: store(op.vec_store.mem, 1u << op.vec_store.size, std::nullopt); break;
        case OpKind::VecStorePair: store(op.vec_store_pair.mem, 2u << op.vec_store_pair.size, std::nullopt); break;
        case OpKind::Load: {
            const Load& l = op.load;
            x30_loaded = is_x30(l.dst);
            if (x30_loaded) load_x30(l.mem, l.size == 3, 0);
            write_back_base(l.mem);
            break;
        }
        case OpKind::LoadPair: {
            const LoadPair& l = op.load_pair;
            x30_loaded = is_x30(l.rt) || is_x30(l.rt2);
            if (x30_loaded) load_x30(l.mem, l.size == 3 && !(is_x30(l.rt) && is_x30(l.rt2)), is_x30(l.rt) ? 0 : 8);
            write_back_base(l.mem);
            break;
        }
        case OpKind::VecLoad: write_back_base(op.vec_load.mem); break;
        case OpKind::VecLoadPair: write_back_base(op.vec_load_pair.mem); break;
        case OpKind::ArithLogic: {
            const ArithLogic& a = op.arith_logic;
            if (a.dst.form != RegForm::Sp) break;
            const bool adjusts = a.src.form == RegForm::Sp && a.rhs.form == Operand2Form::Imm && a.is64 &&
                                 (a.op == ArithOp::Add || a.op == ArithOp::Sub);
            if (!adjusts) sp_known = false;
            else sp_offset += a.op == ArithOp::Add ? a.rhs.value : 0 - a.rhs.value;
            break;
        }
        default: break;
        }
        if (!x30_loaded && (analysis::written_registers(word) & (1u << 30)) != 0) x30_is_return = false;
    }
};

// The search over the ways of one call site, with one budget of instructions
// for all of them and the calls inside.
class FlagSearch {
public:
    explicit FlagSearch(const GuestQuestions& questions) : questions_(questions) {}

    bool dead_across(std::uint64_t callee, std::optional<std::uint64_t> continuation) {
        for (unsigned i = 0; i < depth_; ++i) {
            if (open_[i].first == callee && open_[i].second == continuation) return true;
        }
        if (depth_ == kMaxDepth) return false;
        open_[depth_++] = {callee, continuation};
        const bool dead = every_way_writes_flags(callee, continuation);
        --depth_;
        return dead;
    }

private:
    static constexpr unsigned kMaxDepth = 4;
    static constexpr unsigned kMaxWays = 8;

    bool every_way_writes_flags(std::uint64_t callee, std::optional<std::uint64_t> continuation) {
        // Whether the code at the return address writes the flags first:
        // asked once, when a way first reaches a RET.
        std::optional<bool> continuation_sets;
        std::array<Way, kMaxWays> pending{};
        unsigned count = 0;
        pending[count++].address = callee;
        while (count > 0) {
            Way way = pending[--count];
            for (;;) {
                const std::uint64_t address = way.address;
                std::uint32_t word = 0;
                const std::optional<LiftedOp> op = next_instruction(address, word);
                if (!op) return false;
                if (op->kind == OpKind::ConditionalBranch) {
                    if (op->conditional_branch.form == BranchForm::Condition || count == kMaxWays) return false;
                    pending[count] = way;
                    pending[count++].address = op->conditional_branch.target;
                    way.address += 4;
                    continue;
                }
                if (op->kind == OpKind::DirectBranch) {
                    way.address = op->direct_branch.target;
                    continue;
                }
                if (op->kind == OpKind::DirectCall) {
                    if (!dead_across(questions_.resolve(op->direct_call.target).address, address + 4)) return false;
                    break;
                }
                if (op->kind == OpKind::FunctionReturn) {
                    if (!way.x30_is_return || !continuation) return false;
                    if (!continuation_sets) continuation_sets = sets_flags_before_use(*continuation);
                    if (!*continuation_sets) return false;
                    break;
                }
                const FlagUse use = flag_use(*op);
                if (use == FlagUse::Sets) break;
                if (use == FlagUse::Blocks) return false;
                way.step(*op, word);
                way.address += 4;
            }
        }
        return true;
    }

    // Whether the straight-line code from `start` writes all four flags
    // before anything that could read them.
    bool sets_flags_before_use(std::uint64_t start) {
        for (std::uint64_t address = start;; address += 4) {
            std::uint32_t word = 0;
            const std::optional<LiftedOp> op = next_instruction(address, word);
            if (!op) return false;
            switch (flag_use(*op)) {
            case FlagUse::Sets: return true;
            case FlagUse::Blocks: return false;
            case FlagUse::Neither: break;
            }
        }
    }

    // The instruction at `address` (its word in `word`), counted against the
    // budget; none when the budget is spent or a probe sits there.
    std::optional<LiftedOp> next_instruction(std::uint64_t address, std::uint32_t& word) {
        if (budget_ == 0) return std::nullopt;
        --budget_;
        if (questions_.is_probe && questions_.is_probe(address)) return std::nullopt;
        word = questions_.read_word(address);
        return lift_word(word, address);
    }

    const GuestQuestions& questions_;
    unsigned budget_ = kLookAhead;
    std::array<std::pair<std::uint64_t, std::optional<std::uint64_t>>, kMaxDepth> open_{};
    unsigned depth_ = 0;
};

}  // namespace

bool flags_dead_across_call(const GuestQuestions& questions, std::uint64_t callee,
                            std::optional<std::uint64_t> continuation) {
    return FlagSearch(questions).dead_across(callee, continuation);
}

}  // namespace vantorel::recomp
