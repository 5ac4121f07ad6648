/*
 * Renders decoded SASS instructions and their operand types as structured debug text, using
 * DebugText's unit, tuple, record/field and item builders. Enum values are looked up by their
 * underlying integer in parallel name tables. For Coded kinds, the catch-all last table entry also
 * prints the raw encoding. Each instruction family (ControlOp, Fp16Op, Fp32Op, IntOp, MemoryOp,
 * MovesOp, TextureOp) has one record overload per variant alternative, plus a wrapper that visits
 * whichever alternative is active. The SassInstruction overload at the end wraps the whole op in a
 * tuple named after its category.
 */
#include "gpu/sass_text.hpp"

#include <string_view>
#include <variant>

namespace vantorel::gpu {
namespace {

// named() indexes this table by the Rounding value's underlying integer, so the entry order must
// follow the enumerator order. Four entries mean the value must lie between 0 and 3.
constexpr std::string_view kRoundingNames[] = {"NearestEven", "NegInf", "PosInf", "Zero"};
// This is a plain-enum table, so the fourth entry prints as the bare word Reserved3 with no raw
// encoding, unlike the Coded tables further down.
constexpr std::string_view kFloatBoolOpNames[] = {"And", "Or", "Xor", "Reserved3"};
// Uses the same index-by-value rule: underlying 0 prints Sync and 3 prints Scan.
constexpr std::string_view kBarModeNames[] = {"Sync", "Arrive", "Reduce", "Scan"};
// Sixteen names cover underlying values 0 to 15. The two constant results at either end are
// spelled False and True.
constexpr std::string_view kFp16CmpNames[] = {
    "False", "Lt", "Eq", "Le", "Gt", "Ne", "Ge", "Num", "Nan", "Ltu", "Equ", "Leu", "Gtu", "Neu", "Geu",
    "True"};
// Lists the same sixteen comparisons as kFp16CmpNames, except that the constant results print as F
// and T. FloatCmp text and Fp16Cmp text therefore differ in those two spellings.
constexpr std::string_view kFloatCmpNames[] = {
    "F", "Lt", "Eq", "Le", "Gt", "Ne", "Ge", "Num", "Nan", "Ltu", "Equ", "Leu", "Gtu", "Neu", "Geu", "T"};
constexpr std::string_view kSwizzleOpNames[] = {"Add", "Sub", "Subr", "Mov2"};
// Used for Coded<MufuFunc>. With 11 entries, kind 10 (Other) meets kind + 1 == N and prints with
// its raw value, while kinds 0 to 9 print only their name.
constexpr std::string_view kMufuFuncNames[] = {
    "Cos", "Sin", "Ex2", "Lg2", "Rcp", "Rsq", "Rcp64h", "Rsq64h", "Sqrt", "Tanh", "Other"};
// A plain-enum table of eight names, so IntCmp values must stay between 0 and 7.
constexpr std::string_view kIntCmpNames[] = {"False", "Lt", "Eq", "Le", "Gt", "Ne", "Ge", "True"};
// Unknown3 prints as a bare word because BoolOp is printed through the plain overload, which never
// shows a raw value.
constexpr std::string_view kBoolOpNames[] = {"And", "Or", "Xor", "Unknown3"};
// Unknown7 is the eighth entry of a plain table, so it prints without any raw encoding.
constexpr std::string_view kPrmtModeNames[] = {
    "Index", "F4e", "B4e", "Rc8", "Ecl", "Ecr", "Rc16", "Unknown7"};
constexpr std::string_view kShfTypeNames[] = {"S64", "U64", "S32", "U32"};
// Used with Coded<MemType>. Other is entry 7 of 8, so it is the only kind that also prints its raw
// value.
constexpr std::string_view kMemTypeNames[] = {"U8", "S8", "U16", "S16", "B32", "B64", "B128", "Other"};
// Five entries, so kind 4 (Other) is the one printed with its raw value for Coded<LdcMode>.
constexpr std::string_view kLdcModeNames[] = {
    "Indexed", "IndexedLinear", "IndexedSegmented", "IndexedSegmentedLinear", "Other"};
constexpr std::string_view kIpaLocNames[] = {"Default", "Centroid", "Offset", "Other"};
constexpr std::string_view kIpaFreqNames[] = {"Pass", "Constant", "State", "Other"};
constexpr std::string_view kLdsStrideNames[] = {"X1", "X4", "X8", "X16", "Other"};
constexpr std::string_view kPixLdValueNames[] = {
    "MsCount", "CovMask", "CentroidOffset", "MyIndex", "InnerCoverage", "Other"};
// Six entries. Other, at index 5, is the catch-all for Coded<MemOrder>.
constexpr std::string_view kMemOrderNames[] = {
    "Weak", "Constant", "StrongCta", "StrongGpu", "StrongSys", "Other"};
// Seven entries. Other is index 6; it is the same list as kTexEvictNames except for the spelling
// of the last entry.
constexpr std::string_view kEvictNames[] = {
    "First", "Normal", "Last", "LastUse", "Unchanged", "NoAllocate", "Other"};
// Ten entries, so a Coded<AtomOp> of kind 9 prints Other with its raw value, and kinds 0 to 8
// print only the operation name.
constexpr std::string_view kAtomOpNames[] = {
    "Add", "Min", "Max", "Inc", "Dec", "And", "Or", "Xor", "Exch", "Other"};
constexpr std::string_view kAtomTypeNames[] = {"U32", "S32", "U64", "F32", "F16x2", "S64", "F64", "Other"};
constexpr std::string_view kSurfDimNames[] = {"D1", "D1Buffer", "D1Array", "D2", "D2Array", "D3", "Other"};
// Must list UldcMem's enumerators in their declaration order from sass_moves.hpp, Reserved7
// included, because UldcMem is a plain enum printed by position.
constexpr std::string_view kUldcMemNames[] = {"U8", "S8", "U16", "S16", "B32", "B64", "B128", "Reserved7"};
// Matches VoteMode's four enumerators in order. Reserved3 prints as a bare unit.
constexpr std::string_view kVoteModeNames[] = {"All", "Any", "Eq", "Reserved3"};
constexpr std::string_view kShflModeNames[] = {"Idx", "Up", "Down", "Bfly"};
// Reserved is the last of seven entries, at index 6, so Coded<ReduxOp> prints it with the raw
// encoding and the exact reserved number stays visible.
constexpr std::string_view kReduxOpNames[] = {"And", "Or", "Xor", "Sum", "Min", "Max", "Reserved"};
constexpr std::string_view kTexDimNames[] = {
    "D1", "D2", "D3", "Cube", "Array1D", "Array2D", "ArrayCube", "Unknown"};
// Seven entries. Unknown, at index 6, is the only LodMode kind printed with its raw value.
constexpr std::string_view kLodModeNames[] = {"Auto", "Zero", "Bias", "Lod", "Clamp", "BiasClamp", "Unknown"};
// Identical to kEvictNames apart from the final Unknown. TexEvict and Evict values therefore read
// the same except in the catch-all case.
constexpr std::string_view kTexEvictNames[] = {
    "First", "Normal", "Last", "LastUse", "Unchanged", "NoAllocate", "Unknown"};
// Four entries, so kind 3 (Unknown) carries the raw value for Coded<Tld4Offset>.
constexpr std::string_view kTld4OffsetNames[] = {"None", "AOffI", "PerPixel", "Unknown"};
constexpr std::string_view kTxqQueryNames[] = {"Dimension", "TextureType", "SamplerPos", "Unknown"};

// Prints a plain enum as a bare unit name by casting the value to size_t and using it as the
// index. Passing the array by reference lets N be deduced. Because the index comes straight from
// the value, the table must have an entry for every value the enum can take.
template <class Enum, std::size_t N>
void named(DebugText& out, const std::string_view (&names)[N], Enum value) {
    out.unit(names[static_cast<std::size_t>(value)]);
}

// The last kind carries the raw value: `Other(7)`.
template <class Kind, std::size_t N>
void named(DebugText& out, const std::string_view (&names)[N], const Coded<Kind>& value) {
    const auto kind = static_cast<std::size_t>(value.kind);
    // Example with kMufuFuncNames (N = 11): kind 10 gives 10 + 1 == 11, so the output is the Other
    // tuple plus the raw item. Kind 4 fails the test and prints the unit Rcp.
    if (kind + 1 == N) out.tuple(names[kind]).item(value.raw);
    else out.unit(names[kind]);
}

// Hands the active alternative of any std::variant to the debug overload for its type. That
// overload is found by argument-dependent lookup when the template is instantiated, so every
// alternative needs one or the instantiation does not compile.
template <class Variant>
void visit(DebugText& out, const Variant& value) {
    std::visit([&](const auto& alternative) { debug(out, alternative); }, value);
}

// Shared by IntOp::IAdd3 and MovesOp::UIAdd3. Both print the same seven fields in the same order
// and differ only in the record name. Taking any register file as a template parameter is what
// lets one helper serve both.
template <RegisterFile file>
void add3_text(DebugText& out, std::string_view name, const Add3Record<file>& value) {
    out.record(name).field("dst", value.dst).field("a", value.a).field("b", value.b).field("c", value.c)
        .field("x", value.x).field("carry", value.carry).field("overflow", value.overflow);
}

}  // namespace

// Each overload in this run pairs one plain enum with its table. named() accepts any table
// whatever the enum type, so the table passed here is the only link between them.
void debug(DebugText& out, Rounding value) { named(out, kRoundingNames, value); }
void debug(DebugText& out, FloatBoolOp value) { named(out, kFloatBoolOpNames, value); }
void debug(DebugText& out, BarMode value) { named(out, kBarModeNames, value); }
void debug(DebugText& out, Fp16Cmp value) { named(out, kFp16CmpNames, value); }
void debug(DebugText& out, FloatCmp value) { named(out, kFloatCmpNames, value); }
void debug(DebugText& out, SwizzleOp value) { named(out, kSwizzleOpNames, value); }
void debug(DebugText& out, IntCmp value) { named(out, kIntCmpNames, value); }
void debug(DebugText& out, BoolOp value) { named(out, kBoolOpNames, value); }
void debug(DebugText& out, PrmtMode value) { named(out, kPrmtModeNames, value); }
void debug(DebugText& out, ShfType value) { named(out, kShfTypeNames, value); }
void debug(DebugText& out, UldcMem value) { named(out, kUldcMemNames, value); }
void debug(DebugText& out, VoteMode value) { named(out, kVoteModeNames, value); }
void debug(DebugText& out, ShflMode value) { named(out, kShflModeNames, value); }
// From here on the arguments are Coded values, so the Coded overload of named() applies and the
// last entry of each table prints along with its raw encoding.
void debug(DebugText& out, const Coded<AtomOp>& value) { named(out, kAtomOpNames, value); }
void debug(DebugText& out, const Coded<AtomType>& value) { named(out, kAtomTypeNames, value); }
void debug(DebugText& out, const Coded<Evict>& value) { named(out, kEvictNames, value); }
void debug(DebugText& out, const Coded<IpaFreq>& value) { named(out, kIpaFreqNames, value); }
void debug(DebugText& out, const Coded<IpaLoc>& value) { named(out, kIpaLocNames, value); }
void debug(DebugText& out, const Coded<LdcMode>& value) { named(out, kLdcModeNames, value); }
void debug(DebugText& out, const Coded<LdsStride>& value) { named(out, kLdsStrideNames, value); }
void debug(DebugText& out, const Coded<LodMode>& value) { named(out, kLodModeNames, value); }
void debug(DebugText& out, const Coded<MemOrder>& value) { named(out, kMemOrderNames, value); }
void debug(DebugText& out, const Coded<MemType>& value) { named(out, kMemTypeNames, value); }
void debug(DebugText& out, const Coded<MufuFunc>& value) { named(out, kMufuFuncNames, value); }
void debug(DebugText& out, const Coded<PixLdValue>& value) { named(out, kPixLdValueNames, value); }
// A Redux whose op kind is Reserved prints the name together with its raw value, because Reserved
// is the seventh and last entry of kReduxOpNames.
void debug(DebugText& out, const Coded<ReduxOp>& value) { named(out, kReduxOpNames, value); }
void debug(DebugText& out, const Coded<SurfDim>& value) { named(out, kSurfDimNames, value); }
void debug(DebugText& out, const Coded<TexDim>& value) { named(out, kTexDimNames, value); }
void debug(DebugText& out, const Coded<TexEvict>& value) { named(out, kTexEvictNames, value); }
void debug(DebugText& out, const Coded<Tld4Offset>& value) { named(out, kTld4OffsetNames, value); }
void debug(DebugText& out, const Coded<TxqQuery>& value) { named(out, kTxqQueryNames, value); }

// Text field names can drop the trailing underscore of the C++ member, as here where not_ prints
// as not. Later records do the same for signed_.
void debug(DebugText& out, const Pred& value) {
    out.record("Pred").field("reg", value.reg).field("not", value.not_);
}

// The Source alternatives with one value print as one-item tuples, and the two-field alternatives
// below print as records.
void debug(DebugText& out, const Source::Reg& value) { out.tuple("Reg").item(value.index); }
void debug(DebugText& out, const Source::UReg& value) { out.tuple("UReg").item(value.index); }
void debug(DebugText& out, const Source::Imm& value) { out.tuple("Imm").item(value.value); }
void debug(DebugText& out, const Source::CBuf& value) {
    out.record("CBuf").field("bank", value.bank).field("offset", value.offset);
}

// Labels its register field ureg, which keeps it apart from CBuf's bank in the text even though
// both print an offset.
void debug(DebugText& out, const Source::CBufU& value) {
    out.record("CBufU").field("ureg", value.ureg).field("offset", value.offset);
}

// Prints only the active alternative, with no enclosing Source record. A register source therefore
// appears as the Reg tuple itself.
void debug(DebugText& out, const Source& value) { visit(out, value.value); }

// The source is nested as a field and printed through the Source overload, so it shows as its
// alternative's tuple or record before the three modifier fields.
void debug(DebugText& out, const Operand& value) {
    out.record("Operand").field("src", value.src).field("neg", value.neg).field("abs", value.abs)
        .field("swizzle", value.swizzle);
}

// Each slot is nested and printed through its own type's overload, and form comes last.
void debug(DebugText& out, const OperandSlots& value) {
    out.record("OperandSlots").field("a", value.a).field("b", value.b).field("c", value.c)
        .field("form", value.form);
}

void debug(DebugText& out, const ControlOp::Bsync& value) {
    out.record("Bsync").field("bar", value.bar).field("cond", value.cond);
}

void debug(DebugText& out, const ControlOp::Break& value) {
    out.record("Break").field("bar", value.bar).field("cond", value.cond);
}

void debug(DebugText& out, const ControlOp::Bssy& value) {
    out.record("Bssy").field("bar", value.bar).field("offset", value.offset).field("cond", value.cond);
}

// Bra is the only control record here that prints a uniform flag; the others show only their
// targets, offsets and conditions.
void debug(DebugText& out, const ControlOp::Bra& value) {
    out.record("Bra").field("offset", value.offset).field("cond", value.cond).field("uniform", value.uniform);
}

void debug(DebugText& out, const ControlOp::Brx& value) {
    out.record("Brx").field("target", value.target).field("offset", value.offset).field("cond", value.cond);
}

// Call and Ret both print flag86 under that name, and Ret also prints a target field that Call
// lacks.
void debug(DebugText& out, const ControlOp::Call& value) {
    out.record("Call").field("offset", value.offset).field("cond", value.cond).field("flag86", value.flag86);
}

void debug(DebugText& out, const ControlOp::Ret& value) {
    out.record("Ret").field("target", value.target).field("offset", value.offset).field("cond", value.cond)
        .field("flag86", value.flag86);
}

void debug(DebugText& out, const ControlOp::Exit& value) {
    out.record("Exit").field("keep_ref_count", value.keep_ref_count).field("no_at_exit", value.no_at_exit)
        .field("cond", value.cond);
}

void debug(DebugText& out, const ControlOp::Kill& value) {
    out.record("Kill").field("cond", value.cond);
}

void debug(DebugText& out, const ControlOp::WarpSync& value) {
    out.record("WarpSync").field("mask", value.mask).field("cond", value.cond);
}

// Nop has no fields, so it prints as a bare unit rather than as an empty record.
void debug(DebugText& out, const ControlOp::Nop&) { out.unit("Nop"); }

void debug(DebugText& out, const ControlOp::DepBar& value) {
    out.record("DepBar").field("sb", value.sb).field("count", value.count).field("le", value.le);
}

void debug(DebugText& out, const ControlOp::Bar& value) {
    out.record("Bar").field("mode", value.mode).field("red_op", value.red_op);
}

// Like the Source overload, this prints the active ControlOp alternative with no ControlOp
// wrapper. The same holds for every family wrapper below.
void debug(DebugText& out, const ControlOp& value) { visit(out, value.value); }

void debug(DebugText& out, const Fp16Op::Hadd2& value) {
    out.record("Hadd2").field("dst", value.dst).field("a", value.a).field("b", value.b)
        .field("sat", value.sat).field("f32", value.f32).field("ftz", value.ftz);
}

// The longest Fp16Op record. Fields print in the order written here, which does not follow the
// member order of the struct.
void debug(DebugText& out, const Fp16Op::Hfma2& value) {
    out.record("Hfma2").field("dst", value.dst).field("a", value.a).field("b", value.b).field("c", value.c)
        .field("dnz", value.dnz).field("sat", value.sat).field("f32", value.f32).field("relu", value.relu)
        .field("ftz", value.ftz).field("bf16", value.bf16).field("bit86", value.bit86);
}

void debug(DebugText& out, const Fp16Op::Hmul2& value) {
    out.record("Hmul2").field("dst", value.dst).field("a", value.a).field("b", value.b)
        .field("dnz", value.dnz).field("sat", value.sat).field("relu", value.relu).field("ftz", value.ftz);
}

// Uses dst0 and dst1 as field names, while ISetP below uses dst and dst1 and Fsetp uses p and q,
// so the text does not name predicate destinations the same way across families.
void debug(DebugText& out, const Fp16Op::Hsetp2& value) {
    out.record("Hsetp2").field("dst0", value.dst0).field("dst1", value.dst1).field("a", value.a)
        .field("b", value.b).field("cmp", value.cmp).field("bop", value.bop).field("accum", value.accum)
        .field("h_and", value.h_and).field("ftz", value.ftz);
}

void debug(DebugText& out, const Fp16Op::F2fp& value) {
    out.record("F2fp").field("dst", value.dst).field("a", value.a).field("b", value.b).field("c", value.c)
        .field("h1", value.h1).field("merge_c", value.merge_c).field("rnd", value.rnd);
}

void debug(DebugText& out, const Fp16Op::I2fp& value) {
    out.record("I2fp").field("dst", value.dst).field("src", value.src).field("signed", value.signed_)
        .field("dst_bits", value.dst_bits).field("src_bits", value.src_bits).field("rnd", value.rnd);
}

void debug(DebugText& out, const Fp16Op::Uimad& value) {
    out.record("Uimad").field("dst", value.dst).field("a", value.a).field("b", value.b).field("c", value.c)
        .field("signed", value.signed_).field("x", value.x).field("carry_out", value.carry_out)
        .field("carry_in", value.carry_in);
}

void debug(DebugText& out, const Fp16Op::Hmnmx2& value) {
    out.record("Hmnmx2").field("dst", value.dst).field("a", value.a).field("b", value.b)
        .field("min", value.min).field("ftz", value.ftz).field("f32", value.f32).field("nan", value.nan)
        .field("xorsign", value.xorsign).field("bf16", value.bf16);
}

// Prints k, f32 and src_type after the three sources, each through the overload for its own type.
void debug(DebugText& out, const Fp16Op::Hmma& value) {
    out.record("Hmma").field("dst", value.dst).field("a", value.a).field("b", value.b).field("c", value.c)
        .field("k", value.k).field("f32", value.f32).field("src_type", value.src_type);
}

void debug(DebugText& out, const Fp16Op::Movm& value) {
    out.record("Movm").field("dst", value.dst).field("src", value.src).field("shape", value.shape);
}

void debug(DebugText& out, const Fp16Op& value) { visit(out, value.value); }

void debug(DebugText& out, const Fp32Op::Fadd& value) {
    out.record("Fadd").field("dst", value.dst).field("a", value.a).field("b", value.b).field("sat", value.sat)
        .field("rnd", value.rnd).field("ftz", value.ftz);
}

void debug(DebugText& out, const Fp32Op::Fmul& value) {
    out.record("Fmul").field("dst", value.dst).field("a", value.a).field("b", value.b).field("sat", value.sat)
        .field("rnd", value.rnd).field("ftz", value.ftz).field("dnz", value.dnz).field("scale", value.scale);
}

void debug(DebugText& out, const Fp32Op::Ffma& value) {
    out.record("Ffma").field("dst", value.dst).field("a", value.a).field("b", value.b).field("c", value.c)
        .field("sat", value.sat).field("rnd", value.rnd).field("ftz", value.ftz).field("dnz", value.dnz);
}

// ops is printed through its type's overload.
void debug(DebugText& out, const Fp32Op::Fswzadd& value) {
    out.record("Fswzadd").field("dst", value.dst).field("a", value.a).field("b", value.b)
        .field("ops", value.ops).field("ndv", value.ndv).field("rnd", value.rnd).field("ftz", value.ftz);
}

void debug(DebugText& out, const Fp32Op::Fsel& value) {
    out.record("Fsel").field("dst", value.dst).field("a", value.a).field("b", value.b)
        .field("cond", value.cond);
}

void debug(DebugText& out, const Fp32Op::Fmnmx& value) {
    out.record("Fmnmx").field("dst", value.dst).field("a", value.a).field("b", value.b)
        .field("min", value.min).field("ftz", value.ftz);
}

void debug(DebugText& out, const Fp32Op::Fset& value) {
    out.record("Fset").field("dst", value.dst).field("a", value.a).field("b", value.b).field("cmp", value.cmp)
        .field("bop", value.bop).field("acc", value.acc).field("ftz", value.ftz);
}

// Destinations are labelled p and q rather than dst.
void debug(DebugText& out, const Fp32Op::Fsetp& value) {
    out.record("Fsetp").field("p", value.p).field("q", value.q).field("a", value.a).field("b", value.b)
        .field("cmp", value.cmp).field("bop", value.bop).field("acc", value.acc).field("ftz", value.ftz);
}

void debug(DebugText& out, const Fp32Op::Mufu& value) {
    out.record("Mufu").field("dst", value.dst).field("func", value.func).field("src", value.src)
        .field("f16", value.f16);
}

void debug(DebugText& out, const Fp32Op::F2i& value) {
    out.record("F2i").field("dst", value.dst).field("src", value.src).field("signed", value.signed_)
        .field("dst_bits", value.dst_bits).field("src_bits", value.src_bits).field("ntz", value.ntz)
        .field("rnd", value.rnd).field("ftz", value.ftz);
}

void debug(DebugText& out, const Fp32Op::I2f& value) {
    out.record("I2f").field("dst", value.dst).field("src", value.src).field("signed", value.signed_)
        .field("dst_bits", value.dst_bits).field("src_bits", value.src_bits).field("sel", value.sel)
        .field("rnd", value.rnd);
}

void debug(DebugText& out, const Fp32Op::Frnd& value) {
    out.record("Frnd").field("dst", value.dst).field("src", value.src).field("dst_bits", value.dst_bits)
        .field("src_bits", value.src_bits).field("rnd", value.rnd).field("ftz", value.ftz);
}

void debug(DebugText& out, const Fp32Op& value) { visit(out, value.value); }

void debug(DebugText& out, const IntOp::Sel& value) {
    out.record("Sel").field("dst", value.dst).field("a", value.a).field("b", value.b)
        .field("cond", value.cond);
}

// Prints its two destinations as separate dst and dst1 fields. UISetP instead keeps both in one
// array and prints them under a single dst field.
void debug(DebugText& out, const IntOp::ISetP& value) {
    out.record("ISetP").field("dst", value.dst).field("dst1", value.dst1).field("a", value.a)
        .field("b", value.b).field("cmp", value.cmp).field("op", value.op).field("signed", value.signed_)
        .field("ex", value.ex).field("accum", value.accum).field("low_cmp", value.low_cmp);
}

// Goes through add3_text, so its fields line up exactly with UIAdd3's.
void debug(DebugText& out, const IntOp::IAdd3& value) { add3_text(out, "IAdd3", value); }

void debug(DebugText& out, const IntOp::Lea& value) {
    out.record("Lea").field("dst", value.dst).field("a", value.a).field("b", value.b).field("c", value.c)
        .field("shift", value.shift).field("hi", value.hi).field("x", value.x)
        .field("neg_shifted", value.neg_shifted).field("overflow", value.overflow).field("carry", value.carry);
}

// Shows the same eight fields, in the same order, as ULop3 further down.
void debug(DebugText& out, const IntOp::Lop3& value) {
    out.record("Lop3").field("dst", value.dst).field("a", value.a).field("b", value.b).field("c", value.c)
        .field("lut", value.lut).field("pand", value.pand).field("pdst", value.pdst).field("psrc", value.psrc);
}

void debug(DebugText& out, const IntOp::IAbs& value) {
    out.record("IAbs").field("dst", value.dst).field("src", value.src);
}

void debug(DebugText& out, const IntOp::Prmt& value) {
    out.record("Prmt").field("dst", value.dst).field("a", value.a).field("sel", value.sel).field("c", value.c)
        .field("mode", value.mode);
}

void debug(DebugText& out, const IntOp::IMnMx& value) {
    out.record("IMnMx").field("dst", value.dst).field("a", value.a).field("b", value.b)
        .field("signed", value.signed_).field("min", value.min);
}

// Labels the halves lo and hi and the upper-result flag dst_hi, while UShf prints low, high and hi
// for the matching fields.
void debug(DebugText& out, const IntOp::Shf& value) {
    out.record("Shf").field("dst", value.dst).field("lo", value.lo).field("shift", value.shift)
        .field("hi", value.hi).field("ty", value.ty).field("wrap", value.wrap).field("right", value.right)
        .field("dst_hi", value.dst_hi);
}

void debug(DebugText& out, const IntOp::Sgxt& value) {
    out.record("Sgxt").field("dst", value.dst).field("a", value.a).field("bits", value.bits)
        .field("signed", value.signed_).field("wrap", value.wrap);
}

void debug(DebugText& out, const IntOp::BMsk& value) {
    out.record("BMsk").field("dst", value.dst).field("pos", value.pos).field("width", value.width)
        .field("wrap", value.wrap);
}

void debug(DebugText& out, const IntOp::IMad& value) {
    out.record("IMad").field("dst", value.dst).field("a", value.a).field("b", value.b).field("c", value.c)
        .field("hi", value.hi).field("signed", value.signed_).field("x", value.x).field("pdst", value.pdst)
        .field("carry", value.carry);
}

// Prints not and sh where UFlo prints invert and shift_amount.
void debug(DebugText& out, const IntOp::Flo& value) {
    out.record("Flo").field("dst", value.dst).field("src", value.src).field("not", value.not_)
        .field("signed", value.signed_).field("sh", value.sh).field("pdst", value.pdst);
}

void debug(DebugText& out, const IntOp::BRev& value) {
    out.record("BRev").field("dst", value.dst).field("src", value.src);
}

void debug(DebugText& out, const IntOp::PopC& value) {
    out.record("PopC").field("dst", value.dst).field("src", value.src).field("not", value.not_);
}

void debug(DebugText& out, const IntOp& value) { visit(out, value.value); }

// Every address part is printed, including the 64-bit flags.
void debug(DebugText& out, const Addr& value) {
    out.record("Addr").field("reg", value.reg).field("reg64", value.reg64).field("ureg", value.ureg)
        .field("ureg64", value.ureg64).field("offset", value.offset);
}

void debug(DebugText& out, const CbHandle& value) {
    out.record("CbHandle").field("bank", value.bank).field("offset", value.offset);
}

// ty and mode print through their Coded overloads, so an Other kind also shows its raw value.
void debug(DebugText& out, const MemoryOp::Ldc& value) {
    out.record("Ldc").field("dst", value.dst).field("index", value.index).field("bank", value.bank)
        .field("offset", value.offset).field("mode", value.mode).field("ty", value.ty);
}

void debug(DebugText& out, const MemoryOp::Ald& value) {
    out.record("Ald").field("dst", value.dst).field("offset", value.offset).field("vtx", value.vtx)
        .field("attr", value.attr).field("comps", value.comps).field("patch", value.patch)
        .field("phys", value.phys).field("output", value.output);
}

void debug(DebugText& out, const MemoryOp::Ast& value) {
    out.record("Ast").field("data", value.data).field("offset", value.offset).field("vtx", value.vtx)
        .field("attr", value.attr).field("comps", value.comps).field("patch", value.patch)
        .field("phys", value.phys);
}

void debug(DebugText& out, const MemoryOp::Ipa& value) {
    out.record("Ipa").field("dst", value.dst).field("attr", value.attr).field("loc", value.loc)
        .field("freq", value.freq).field("offset", value.offset).field("pred_dst", value.pred_dst);
}

void debug(DebugText& out, const MemoryOp::Ldg& value) {
    out.record("Ldg").field("dst", value.dst).field("addr", value.addr).field("ty", value.ty)
        .field("order", value.order).field("evict", value.evict).field("pred", value.pred)
        .field("pred_dst", value.pred_dst);
}

void debug(DebugText& out, const MemoryOp::Ldl& value) {
    out.record("Ldl").field("dst", value.dst).field("addr", value.addr).field("ty", value.ty)
        .field("evict", value.evict);
}

void debug(DebugText& out, const MemoryOp::Lds& value) {
    out.record("Lds").field("dst", value.dst).field("addr", value.addr).field("ty", value.ty)
        .field("stride", value.stride);
}

void debug(DebugText& out, const MemoryOp::Ldsm& value) {
    out.record("Ldsm").field("dst", value.dst).field("addr", value.addr).field("count", value.count)
        .field("shape", value.shape);
}

void debug(DebugText& out, const MemoryOp::Stg& value) {
    out.record("Stg").field("data", value.data).field("addr", value.addr).field("ty", value.ty)
        .field("order", value.order).field("evict", value.evict);
}

void debug(DebugText& out, const MemoryOp::Stl& value) {
    out.record("Stl").field("data", value.data).field("addr", value.addr).field("ty", value.ty)
        .field("evict", value.evict);
}

void debug(DebugText& out, const MemoryOp::Sts& value) {
    out.record("Sts").field("data", value.data).field("addr", value.addr).field("ty", value.ty)
        .field("stride", value.stride);
}

// Prints op, ty, order and evict through their own overloads, followed by pred_dst.
void debug(DebugText& out, const MemoryOp::Atomg& value) {
    out.record("Atomg").field("dst", value.dst).field("data", value.data).field("addr", value.addr)
        .field("op", value.op).field("ty", value.ty).field("order", value.order).field("evict", value.evict)
        .field("pred_dst", value.pred_dst);
}

void debug(DebugText& out, const MemoryOp::Atoms& value) {
    out.record("Atoms").field("dst", value.dst).field("data", value.data).field("addr", value.addr)
        .field("op", value.op).field("ty", value.ty).field("stride", value.stride);
}

void debug(DebugText& out, const MemoryOp::Red& value) {
    out.record("Red").field("data", value.data).field("addr", value.addr).field("op", value.op)
        .field("ty", value.ty).field("order", value.order).field("evict", value.evict);
}

void debug(DebugText& out, const MemoryOp::Match& value) {
    out.record("Match").field("dst", value.dst).field("src", value.src).field("u64", value.u64)
        .field("any", value.any).field("pred_dst", value.pred_dst);
}

void debug(DebugText& out, const MemoryOp::PixLd& value) {
    out.record("PixLd").field("dst", value.dst).field("val", value.val).field("pred_dst", value.pred_dst);
}

// Nests handle as a field printed through its own overload, followed by dim, mask, order, evict
// and pred_dst.
void debug(DebugText& out, const MemoryOp::Suld& value) {
    out.record("Suld").field("dst", value.dst).field("coord", value.coord).field("handle", value.handle)
        .field("dim", value.dim).field("mask", value.mask).field("order", value.order)
        .field("evict", value.evict).field("pred_dst", value.pred_dst);
}

void debug(DebugText& out, const MemoryOp::Sust& value) {
    out.record("Sust").field("coord", value.coord).field("data", value.data).field("handle", value.handle)
        .field("dim", value.dim).field("mask", value.mask).field("order", value.order)
        .field("evict", value.evict);
}

void debug(DebugText& out, const MemoryOp::Suatom& value) {
    out.record("Suatom").field("dst", value.dst).field("coord", value.coord).field("data", value.data)
        .field("handle", value.handle).field("dim", value.dim).field("op", value.op).field("ty", value.ty)
        .field("ba", value.ba).field("order", value.order).field("evict", value.evict)
        .field("pred_dst", value.pred_dst);
}

void debug(DebugText& out, const MemoryOp::Sured& value) {
    out.record("Sured").field("coord", value.coord).field("data", value.data).field("handle", value.handle)
        .field("dim", value.dim).field("op", value.op).field("ty", value.ty).field("ba", value.ba)
        .field("order", value.order).field("evict", value.evict);
}

void debug(DebugText& out, const MemoryOp& value) { visit(out, value.value); }

// Keeps the header's member order: destination, the source Operand, then quad_lanes.
void debug(DebugText& out, const MovesOp::Mov& value) {
    out.record("Mov").field("dst", value.dst).field("src", value.src).field("quad_lanes", value.quad_lanes);
}

void debug(DebugText& out, const MovesOp::UMov& value) {
    out.record("UMov").field("dst", value.dst).field("src", value.src);
}

// src is a bare Source, so it prints as the active alternative's tuple or record with no Operand
// wrapper.
void debug(DebugText& out, const MovesOp::Uldc& value) {
    out.record("Uldc").field("dst", value.dst).field("src", value.src).field("mem", value.mem);
}

// bit91 is printed under its own name next to bank, index, offset and mem.
void debug(DebugText& out, const MovesOp::UldcIndexed& value) {
    out.record("UldcIndexed").field("dst", value.dst).field("bank", value.bank).field("index", value.index)
        .field("offset", value.offset).field("mem", value.mem).field("bit91", value.bit91);
}

void debug(DebugText& out, const MovesOp::Cs2r& value) {
    out.record("Cs2r").field("dst", value.dst).field("sr", value.sr).field("wide", value.wide);
}

void debug(DebugText& out, const MovesOp::S2r& value) {
    out.record("S2r").field("dst", value.dst).field("sr", value.sr);
}

void debug(DebugText& out, const MovesOp::Vote& value) {
    out.record("Vote").field("uniform", value.uniform).field("dst", value.dst).field("mode", value.mode)
        .field("vote", value.vote).field("pred", value.pred);
}

// lane and c are both Sources and print through the Source overload, while src is a plain register
// number.
void debug(DebugText& out, const MovesOp::Shfl& value) {
    out.record("Shfl").field("dst", value.dst).field("src", value.src).field("lane", value.lane)
        .field("c", value.c).field("mode", value.mode).field("in_bounds", value.in_bounds);
}

// dst, src and lut are arrays, and each prints as a single field however its elements are shown.
void debug(DebugText& out, const MovesOp::Plop3& value) {
    out.record("Plop3").field("dst", value.dst).field("src", value.src)
        .field("src2_uniform", value.src2_uniform).field("lut", value.lut);
}

void debug(DebugText& out, const MovesOp::P2r& value) {
    out.record("P2r").field("dst", value.dst).field("a", value.a).field("mask", value.mask);
}

void debug(DebugText& out, const MovesOp::R2p& value) {
    out.record("R2p").field("src", value.src).field("mask", value.mask);
}

// op goes through the Coded<ReduxOp> overload, and signed_ is labelled signed.
void debug(DebugText& out, const MovesOp::Redux& value) {
    out.record("Redux").field("dst", value.dst).field("src", value.src).field("op", value.op)
        .field("signed", value.signed_);
}

// Shares add3_text with IAdd3, so the only difference in the text is the record name.
void debug(DebugText& out, const MovesOp::UIAdd3& value) { add3_text(out, "UIAdd3", value); }

// Lists neg_shifted, x, shift and hi in a different order from Lea, so Lea and ULea text do not
// line up field by field.
void debug(DebugText& out, const MovesOp::ULea& value) {
    out.record("ULea").field("dst", value.dst).field("a", value.a).field("b", value.b).field("c", value.c)
        .field("neg_shifted", value.neg_shifted).field("x", value.x).field("shift", value.shift)
        .field("hi", value.hi).field("overflow", value.overflow).field("carry", value.carry);
}

void debug(DebugText& out, const MovesOp::ULop3& value) {
    out.record("ULop3").field("dst", value.dst).field("a", value.a).field("b", value.b).field("c", value.c)
        .field("lut", value.lut).field("pand", value.pand).field("pdst", value.pdst).field("psrc", value.psrc);
}

// Field labels follow the UShf members low, shift and high, and the order matches the header.
void debug(DebugText& out, const MovesOp::UShf& value) {
    out.record("UShf").field("dst", value.dst).field("low", value.low).field("shift", value.shift)
        .field("high", value.high).field("ty", value.ty).field("wrap", value.wrap).field("right", value.right)
        .field("hi", value.hi);
}

// dst is the two-element array, so both destination predicates appear under one field.
void debug(DebugText& out, const MovesOp::UISetP& value) {
    out.record("UISetP").field("dst", value.dst).field("a", value.a).field("b", value.b)
        .field("cmp", value.cmp).field("set_op", value.set_op).field("signed", value.signed_)
        .field("ex", value.ex).field("low_cmp", value.low_cmp).field("accum", value.accum);
}

void debug(DebugText& out, const MovesOp::UFlo& value) {
    out.record("UFlo").field("dst", value.dst).field("src", value.src).field("invert", value.invert)
        .field("signed", value.signed_).field("shift_amount", value.shift_amount).field("pdst", value.pdst);
}

void debug(DebugText& out, const MovesOp& value) { visit(out, value.value); }

// Bindless has no fields and prints as a bare unit.
void debug(DebugText& out, const TexHandle::Bindless&) { out.unit("Bindless"); }

void debug(DebugText& out, const TexHandle::CBuf& value) {
    out.record("CBuf").field("bank", value.bank).field("offset", value.offset);
}

// Prints the uniform register along with the bit91 flag.
void debug(DebugText& out, const TexHandle::UReg& value) {
    out.record("UReg").field("ureg", value.ureg).field("bit91", value.bit91);
}

void debug(DebugText& out, const TexHandle& value) { visit(out, value.value); }

// The shared texture operand block. The Tex, Tld, Tld4 and Txd records nest it as their io field.
void debug(DebugText& out, const TexIo& value) {
    out.record("TexIo").field("dst", value.dst).field("dst2", value.dst2).field("fault", value.fault)
        .field("handle", value.handle).field("a", value.a).field("b", value.b).field("mask", value.mask)
        .field("eviction", value.eviction).field("nodep", value.nodep);
}

void debug(DebugText& out, const TextureOp::Tex& value) {
    out.record("Tex").field("io", value.io).field("dim", value.dim).field("lod", value.lod)
        .field("scr", value.scr).field("aoffi", value.aoffi).field("ndv", value.ndv).field("dc", value.dc)
        .field("f16", value.f16);
}

void debug(DebugText& out, const TextureOp::Tld& value) {
    out.record("Tld").field("io", value.io).field("dim", value.dim).field("lod", value.lod)
        .field("scr", value.scr).field("aoffi", value.aoffi).field("ms", value.ms).field("f16", value.f16);
}

void debug(DebugText& out, const TextureOp::Tld4& value) {
    out.record("Tld4").field("io", value.io).field("dim", value.dim).field("comp", value.comp)
        .field("offset", value.offset).field("scr", value.scr).field("dc", value.dc);
}

void debug(DebugText& out, const TextureOp::Txd& value) {
    out.record("Txd").field("io", value.io).field("dim", value.dim).field("aoffi", value.aoffi);
}

// Txq does not use TexIo; it prints its own destinations, handle and source directly.
void debug(DebugText& out, const TextureOp::Txq& value) {
    out.record("Txq").field("dst", value.dst).field("dst2", value.dst2).field("handle", value.handle)
        .field("src", value.src).field("query", value.query).field("mask", value.mask)
        .field("nodep", value.nodep);
}

void debug(DebugText& out, const TextureOp& value) { visit(out, value.value); }

// The variant index is cast straight to SassCategory, so the alternatives of SassInstruction's
// variant must appear in the same order as SassCategory's enumerators, or the wrong category name
// heads the output.
void debug(DebugText& out, const SassInstruction& value) {
    const auto category = static_cast<SassCategory>(value.value.index());
    // Names the tuple after the category and passes the op as its single item.
    std::visit([&](const auto& op) { out.tuple(sass_category_name(category)).item(op); }, value.value);
}

}  // namespace vantorel::gpu
