#include "recomp/callee_flags.hpp"

#include "recomp/lift.hpp"
#include "recomp/lower.hpp"

namespace vantorel::recomp {
namespace {

// How far the look stops: most prologues set the flags within a few stores.
constexpr unsigned kLookAhead = 32;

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

}  // namespace

bool sets_flags_before_use(const GuestQuestions& questions, std::uint64_t start) {
    for (unsigned i = 0; i < kLookAhead; ++i) {
        const std::uint64_t address = start + 4 * i;
        if (questions.is_probe && questions.is_probe(address)) return false;
        switch (flag_use(lift_word(questions.read_word(address), address))) {
        case FlagUse::Sets: return true;
        case FlagUse::Blocks: return false;
        case FlagUse::Neither: break;
        }
    }
    return false;
}

}  // namespace vantorel::recomp
