/*
 * Turns a LiftedOp into one line of text: describe pairs the kind's name with space-separated
 * key=value fields taken from the member that belongs to op.kind. The small helpers render
 * registers, second operands, memory operands, 128-bit constants and shuffle index tables; fields
 * combines them for each kind. Enum fields print as plain integers through num, so the text
 * follows the enumerators' underlying values. A form value outside the known cases becomes
 * "bad-form" text rather than an error, so a failing expectation shows the raw number. Kinds with
 * no case print their name alone.
 */
#include "lifted_op_text.hpp"

#include <fmt/format.h>

namespace vantorel::testing {
namespace {

using namespace recomp;

// Registers: x5, zr, sp; vector registers v5.
std::string reg(RegRef r) {
    // General registers print as x<num>; the zero and stack forms carry no number and print as
    // fixed names.
    switch (r.form) {
        case RegForm::Gpr: return fmt::format("x{}", r.num);
        case RegForm::Zero: return "zr";
        case RegForm::Sp: return "sp";
    }
    // Reached only for a form value none of the three cases match; for example a stray value 7
    // prints "bad-form7", so the mismatch shows up in the test output.
    return fmt::format("bad-form{}", int(r.form));
}

// Vector registers have no form, so the number alone decides the text: 5 gives "v5".
std::string vreg(std::uint8_t n) { return fmt::format("v{}", n); }

// Converts enum or integer values to int so fmt prints them as numbers; an enum prints its
// underlying value, not a name.
int num(auto value) { return static_cast<int>(value); }

// Imm: #0x10; Shifted: x2,lsr#3; Extended: w2 as x2,sext32#2.
std::string operand2(const Operand2& o) {
    // Only four shift names exist, so the index is masked with 3: shift 1 prints "lsr", and a
    // value of 5 would also print "lsr".
    static const char* shifts[] = {"lsl", "lsr", "asr", "ror"};
    switch (o.form) {
        // Immediates print in hex with the 0x prefix: a value of 16 gives "#0x10".
        case Operand2Form::Imm: return fmt::format("#{:#x}", o.value);
        case Operand2Form::Shifted: return fmt::format("{},{}#{}", reg(o.reg), shifts[num(o.shift) & 3], o.amount);
        case Operand2Form::Extended:
            // Prints the register, s or u for signedness, the source width, then the left shift. A
            // signed 32-bit source in x2 shifted by 2 reads "x2,sext32#2".
            return fmt::format("{},{}ext{}#{}", reg(o.reg), o.is_signed ? 's' : 'u', o.width, o.left_shift);
    }
    // Catches form values outside the three listed cases, the same way reg does.
    return fmt::format("bad-form{}", num(o.form));
}

// [x1,#0x8], [x1,#0x8]!, [x1],#0x8, [x1,x2,sext32#3]
std::string mem(const MemOperand& m) {
    // Immediate addressing has a base and an offset, and the writeback setting decides where the
    // offset and "!" go. With base x1 and offset 8: none gives "[x1,#0x8]", pre-index gives
    // "[x1,#0x8]!", post-index gives "[x1],#0x8".
    if (m.mode == MemMode::Immediate) {
        switch (m.writeback) {
            case Writeback::None: return fmt::format("[{},#{:#x}]", reg(m.base), m.offset);
            case Writeback::PreIndex: return fmt::format("[{},#{:#x}]!", reg(m.base), m.offset);
            case Writeback::PostIndex: return fmt::format("[{}],#{:#x}", reg(m.base), m.offset);
        }
        // A writeback value matching none of the three cases.
        return "bad-writeback";
    }
    // Every non-immediate mode is register-indexed. IndexSignExtended prints s and any other mode
    // prints u, followed by the index width and the shift. Base x1 with index x2 sign-extended
    // from 32 bits and shifted 3 gives "[x1,x2,sext32#3]".
    std::string text = fmt::format("[{},{},{}ext{}#{}]", reg(m.base), reg(m.index),
                                   m.mode == MemMode::IndexSignExtended ? 's' : 'u', m.index_width, m.shift);
    // Indexed operands are printed without an offset or writeback. If either is set anyway, it is
    // appended as "?off=…,wb=<int>" so the stray value stays visible: offset 8 adds "?off=0x8,wb="
    // plus the writeback's integer.
    if (m.offset != 0 || m.writeback != Writeback::None) text += fmt::format("?off={:#x},wb={}", m.offset, num(m.writeback));
    return text;
}

std::string vec128(Vec128 v) {
    // With the high half zero, only the low half prints: lo 0xff gives "0xff".
    if (v.hi == 0) return fmt::format("{:#x}", v.lo);
    // Otherwise the high half prints first, followed by the low half zero-padded to 16 hex digits,
    // so the whole string reads as one 128-bit hex number: hi 1, lo 2 gives "0x10000000000000002".
    return fmt::format("{:#x}{:016x}", v.hi, v.lo);
}

// Prints all 16 byte indices, comma-separated with no trailing comma.
std::string indices(const std::uint8_t (&idx)[16]) {
    std::string text;
    for (int i = 0; i < 16; ++i) {
        if (i) text += ',';
        // 0xff prints as "-" and any other byte as a decimal number, so {0,1,0xff,…} starts
        // "0,1,-".
        text += idx[i] == 0xff ? std::string("-") : std::to_string(idx[i]);
    }
    return text;
}

// Reads only the member named by op.kind, in a fixed field order. Tests compare these strings
// exactly, so renaming or reordering a key changes every expectation for that kind.
std::string fields(const LiftedOp& op) {
    switch (op.kind) {
        case OpKind::ArithLogic: {
            auto& f = op.arith_logic;
            // The operation enum prints as a number via num; rhs goes through operand2, so
            // immediate, shifted and extended forms all appear.
            return fmt::format("op={} is64={} set_flags={} dst={} src={} rhs={}", num(f.op), f.is64, f.set_flags,
                               reg(f.dst), reg(f.src), operand2(f.rhs));
        }
        case OpKind::MoveWide: {
            auto& f = op.move_wide;
            // shift prints in decimal while imm16 prints in hex, so a value of 0x1234 stays
            // recognisable.
            return fmt::format("shift={} is64={} invert={} keep={} imm16={:#x} dst={}", f.shift, f.is64, f.invert,
                               f.keep, f.imm16, reg(f.dst));
        }
        case OpKind::Bitfield: {
            auto& f = op.bitfield;
            return fmt::format("immr={} imms={} dst={} src={} is64={} signed={} insert={}", f.immr, f.imms,
                               reg(f.dst), reg(f.src), f.is64, f.is_signed, f.insert);
        }
        case OpKind::Extract: {
            auto& f = op.extract;
            return fmt::format("lsb={} dst={} rn={} rm={} is64={}", f.lsb, reg(f.dst), reg(f.rn), reg(f.rm), f.is64);
        }
        case OpKind::ShiftVar: {
            auto& f = op.shift_var;
            return fmt::format("shift={} dst={} rn={} rm={} is64={}", num(f.shift), reg(f.dst), reg(f.rn), reg(f.rm),
                               f.is64);
        }
        case OpKind::MulAdd: {
            auto& f = op.mul_add;
            return fmt::format("dst={} rn={} rm={} ra={} is64={} subtract={}", reg(f.dst), reg(f.rn), reg(f.rm),
                               reg(f.ra), f.is64, f.subtract);
        }
        case OpKind::MulAddLong: {
            auto& f = op.mul_add_long;
            return fmt::format("dst={} rn={} rm={} ra={} signed={} subtract={}", reg(f.dst), reg(f.rn), reg(f.rm),
                               reg(f.ra), f.is_signed, f.subtract);
        }
        case OpKind::MulHigh: {
            auto& f = op.mul_high;
            return fmt::format("dst={} rn={} rm={} signed={}", reg(f.dst), reg(f.rn), reg(f.rm), f.is_signed);
        }
        case OpKind::Divide: {
            auto& f = op.divide;
            return fmt::format("dst={} rn={} rm={} is64={} signed={}", reg(f.dst), reg(f.rn), reg(f.rm), f.is64,
                               f.is_signed);
        }
        case OpKind::CondSelect: {
            auto& f = op.cond_select;
            return fmt::format("cond={} dst={} rn={} rm={} is64={} increment={} invert={}", f.cond, reg(f.dst),
                               reg(f.rn), reg(f.rm), f.is64, f.increment, f.invert);
        }
        case OpKind::CondCompare: {
            auto& f = op.cond_compare;
            return fmt::format("nzcv={} cond={} is64={} negate={} rn={} rhs={}", f.nzcv, f.cond, f.is64, f.negate,
                               reg(f.rn), operand2(f.rhs));
        }
        case OpKind::BitOp: {
            auto& f = op.bit_op;
            return fmt::format("op={} dst={} rn={} is64={}", num(f.op), reg(f.dst), reg(f.rn), f.is64);
        }
        case OpKind::SetConstant:
            // The constant prints in hex with no padding: 255 gives "value=0xff".
            return fmt::format("dst={} value={:#x}", reg(op.set_constant.dst), op.set_constant.value);
        case OpKind::Load: {
            auto& f = op.load;
            // The memory operand goes through mem, so pre-index, post-index and indexed forms each
            // show their own punctuation in the text.
            return fmt::format("size={} is64={} signed={} acquire={} dst={} mem={}", f.size, f.is64, f.is_signed,
                               f.acquire, reg(f.dst), mem(f.mem));
        }
        case OpKind::Store: {
            auto& f = op.store;
            return fmt::format("size={} release={} src={} mem={}", f.size, f.release, reg(f.src), mem(f.mem));
        }
        case OpKind::LoadPair: {
            auto& f = op.load_pair;
            return fmt::format("size={} is64={} signed={} rt={} rt2={} mem={}", f.size, f.is64, f.is_signed,
                               reg(f.rt), reg(f.rt2), mem(f.mem));
        }
        case OpKind::StorePair: {
            auto& f = op.store_pair;
            return fmt::format("size={} rt={} rt2={} mem={}", f.size, reg(f.rt), reg(f.rt2), mem(f.mem));
        }
        case OpKind::ReadThreadPointer:
            // read_only is printed alongside the destination register.
            return fmt::format("dst={} read_only={}", reg(op.read_thread_pointer.dst), op.read_thread_pointer.read_only);
        case OpKind::Crc32: {
            auto& f = op.crc32;
            return fmt::format("size={} dst={} rn={} rm={} castagnoli={}", f.size, reg(f.dst), reg(f.rn), reg(f.rm),
                               f.castagnoli);
        }
        case OpKind::AtomicRmw: {
            auto& f = op.atomic_rmw;
            // op is an enum and prints as its integer; rs and rt are general registers.
            return fmt::format("size={} op={} rs={} rt={} mem={}", f.size, num(f.op), reg(f.rs), reg(f.rt), mem(f.mem));
        }
        case OpKind::CompareSwap: {
            auto& f = op.compare_swap;
            return fmt::format("size={} rs={} rt={} mem={}", f.size, reg(f.rs), reg(f.rt), mem(f.mem));
        }
        case OpKind::VecLoad:
            return fmt::format("vreg={} size={} mem={}", vreg(op.vec_load.vreg), op.vec_load.size, mem(op.vec_load.mem));
        case OpKind::VecStore:
            return fmt::format("vreg={} size={} mem={}", vreg(op.vec_store.vreg), op.vec_store.size,
                               mem(op.vec_store.mem));
        case OpKind::VecLoadPair: {
            auto& f = op.vec_load_pair;
            return fmt::format("vt={} vt2={} size={} mem={}", vreg(f.vt), vreg(f.vt2), f.size, mem(f.mem));
        }
        case OpKind::VecStorePair: {
            auto& f = op.vec_store_pair;
            return fmt::format("vt={} vt2={} size={} mem={}", vreg(f.vt), vreg(f.vt2), f.size, mem(f.mem));
        }
        case OpKind::VecSetConstant:
            // The 128-bit constant goes through vec128, so a zero high half drops out of the text.
            return fmt::format("vreg={} value={}", vreg(op.vec_set_constant.vreg), vec128(op.vec_set_constant.value));
        case OpKind::VecMove:
            return fmt::format("vd={} vn={} size={}", vreg(op.vec_move.vd), vreg(op.vec_move.vn), op.vec_move.size);
        case OpKind::GprToVec:
            return fmt::format("vreg={} size={} src={}", vreg(op.gpr_to_vec.vreg), op.gpr_to_vec.size,
                               reg(op.gpr_to_vec.src));
        case OpKind::VecToGpr: {
            auto& f = op.vec_to_gpr;
            // lane prints as a plain number after the vector register and size.
            return fmt::format("vreg={} size={} lane={} dst={}", vreg(f.vreg), f.size, f.lane, reg(f.dst));
        }
        case OpKind::VecLogic: {
            auto& f = op.vec_logic;
            return fmt::format("vd={} vn={} vm={} op={} full={}", vreg(f.vd), vreg(f.vn), vreg(f.vm), num(f.op), f.full);
        }
        case OpKind::VecBitSelect: {
            auto& f = op.vec_bit_select;
            return fmt::format("vd={} vn={} vm={} selector={} full={}", vreg(f.vd), vreg(f.vn), vreg(f.vm),
                               num(f.selector), f.full);
        }
        case OpKind::FpBinary: {
            auto& f = op.fp_binary;
            return fmt::format("vd={} vn={} vm={} op={} double={}", vreg(f.vd), vreg(f.vn), vreg(f.vm), num(f.op),
                               f.is_double);
        }
        case OpKind::FpUnary: {
            auto& f = op.fp_unary;
            return fmt::format("vd={} vn={} op={} double={}", vreg(f.vd), vreg(f.vn), num(f.op), f.is_double);
        }
        case OpKind::FpMulAdd: {
            auto& f = op.fp_mul_add;
            return fmt::format("vd={} vn={} vm={} va={} double={} negate_addend={} negate_product={}", vreg(f.vd),
                               vreg(f.vn), vreg(f.vm), vreg(f.va), f.is_double, f.negate_addend, f.negate_product);
        }
        case OpKind::FpCompare: {
            auto& f = op.fp_compare;
            // vm is printed even when with_register is false, so the text still depends on its
            // value.
            return fmt::format("vn={} double={} with_register={} vm={}", vreg(f.vn), f.is_double, f.with_register,
                               vreg(f.vm));
        }
        case OpKind::FpCondCompare: {
            auto& f = op.fp_cond_compare;
            return fmt::format("vn={} vm={} nzcv={} cond={} double={}", vreg(f.vn), vreg(f.vm), f.nzcv, f.cond,
                               f.is_double);
        }
        case OpKind::FpCondSelect: {
            auto& f = op.fp_cond_select;
            return fmt::format("vd={} vn={} vm={} cond={} double={}", vreg(f.vd), vreg(f.vn), vreg(f.vm), f.cond,
                               f.is_double);
        }
        case OpKind::FpConvert:
            return fmt::format("vd={} vn={} to_double={}", vreg(op.fp_convert.vd), vreg(op.fp_convert.vn),
                               op.fp_convert.to_double);
        case OpKind::IntToFp: {
            auto& f = op.int_to_fp;
            return fmt::format("vd={} fbits={} src={} src64={} double={} signed={}", vreg(f.vd), f.fbits, reg(f.src),
                               f.src64, f.is_double, f.is_signed);
        }
        case OpKind::FpToInt: {
            auto& f = op.fp_to_int;
            return fmt::format("vn={} dst={} dst64={} double={} signed={}", vreg(f.vn), reg(f.dst), f.dst64,
                               f.is_double, f.is_signed);
        }
        case OpKind::VecLoadLane: {
            auto& f = op.vec_load_lane;
            // mode is an enum printed as a number; full and lane print whether or not mode uses
            // them.
            return fmt::format("vreg={} size={} full={} mode={} lane={} mem={}", vreg(f.vreg), f.size, f.full,
                               num(f.mode), f.lane, mem(f.mem));
        }
        case OpKind::VecStoreLane: {
            auto& f = op.vec_store_lane;
            return fmt::format("vreg={} size={} lane={} mem={}", vreg(f.vreg), f.size, f.lane, mem(f.mem));
        }
        case OpKind::VecFromGpr: {
            auto& f = op.vec_from_gpr;
            return fmt::format("vreg={} size={} src={} mode={} lane={} full={}", vreg(f.vreg), f.size, reg(f.src),
                               num(f.mode), f.lane, f.full);
        }
        case OpKind::VecShuffle: {
            auto& f = op.vec_shuffle;
            return fmt::format("vd={} first={} second={} idx={}", vreg(f.vd), vreg(f.first), vreg(f.second),
                               indices(f.indices));
        }
        case OpKind::VecFpBinary: {
            auto& f = op.vec_fp_binary;
            return fmt::format("vd={} vn={} vm={} op={} double={} full={} by_element={} lane={} scalar={}", vreg(f.vd),
                               vreg(f.vn), vreg(f.vm), num(f.op), f.is_double, f.full, f.by_element, f.lane, f.scalar);
        }
        case OpKind::VecFpUnary: {
            auto& f = op.vec_fp_unary;
            return fmt::format("vd={} vn={} op={} double={} full={}", vreg(f.vd), vreg(f.vn), num(f.op), f.is_double,
                               f.full);
        }
        case OpKind::VecFpCompare: {
            auto& f = op.vec_fp_compare;
            return fmt::format("vd={} vn={} op={} double={} full={} with_register={} vm={}", vreg(f.vd), vreg(f.vn),
                               num(f.op), f.is_double, f.full, f.with_register, vreg(f.vm));
        }
        case OpKind::VecIntBinary: {
            auto& f = op.vec_int_binary;
            return fmt::format("size={} vd={} vn={} vm={} op={} full={} pairwise={}", f.size, vreg(f.vd), vreg(f.vn),
                               vreg(f.vm), num(f.op), f.full, f.pairwise);
        }
        case OpKind::VecIntToFp: {
            auto& f = op.vec_int_to_fp;
            return fmt::format("vd={} vn={} double={} full={} signed={}", vreg(f.vd), vreg(f.vn), f.is_double, f.full,
                               f.is_signed);
        }
        case OpKind::VecIntUnary: {
            auto& f = op.vec_int_unary;
            return fmt::format("size={} vd={} vn={} op={} arg={} full={}", f.size, vreg(f.vd), vreg(f.vn), num(f.op),
                               f.arg, f.full);
        }
        case OpKind::VecReduce: {
            auto& f = op.vec_reduce;
            return fmt::format("size={} vd={} vn={} op={} full={}", f.size, vreg(f.vd), vreg(f.vn), num(f.op), f.full);
        }
        // Branch and call targets print in hex.
        case OpKind::DirectBranch: return fmt::format("target={:#x}", op.direct_branch.target);
        case OpKind::DirectCall: return fmt::format("target={:#x}", op.direct_call.target);
        case OpKind::ConditionalBranch: {
            auto& f = op.conditional_branch;
            // The printed form numbers 0, 1 and 2 are written out as literals per case, not taken
            // from num(f.form).
            switch (f.form) {
                case BranchForm::Condition: return fmt::format("form=0 cond={} target={:#x}", f.cond, f.target);
                case BranchForm::CompareZero:
                    return fmt::format("form=1 reg={} is64={} negate={} target={:#x}", reg(f.reg), f.is64, f.negate,
                                       f.target);
                case BranchForm::TestBit:
                    return fmt::format("form=2 bit={} reg={} negate={} target={:#x}", f.bit, reg(f.reg), f.negate,
                                       f.target);
            }
            // A form outside the three cases prints only its number, with no target or register.
            return fmt::format("form={}", num(f.form));
        }
        case OpKind::RegisterCall: return fmt::format("reg={}", reg(op.register_call.reg));
        case OpKind::RegisterBranch: return fmt::format("reg={}", reg(op.register_branch.reg));
        case OpKind::TrapInstruction: return fmt::format("imm16={:#x}", op.trap_instruction.imm16);
        case OpKind::SupervisorCall: return fmt::format("imm16={:#x}", op.supervisor_call.imm16);
        case OpKind::CounterRead: return fmt::format("reg={}", reg(op.counter_read.reg));
        case OpKind::WaitHint: return fmt::format("hint={}", op.wait_hint.hint);
        // Any kind without a case here returns empty text, which describe turns into the name
        // alone.
        default: return "";
    }
}

}  // namespace

// Builds the field text first, then the kind's name, and joins the two.
std::string describe(const recomp::LiftedOp& op) {
    std::string rest = fields(op);
    std::string name = kind_name(op.kind);
    // Adds the separating space only when fields exist, so a kind with no fields prints just its
    // name with no trailing space.
    return rest.empty() ? name : name + " " + rest;
}

}  // namespace vantorel::testing
