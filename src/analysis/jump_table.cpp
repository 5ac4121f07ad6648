/*
 * Recovers the targets of A64 table-driven indirect branches inside one function.
 * resolve_jump_table walks back from the branch register to one ADD of a constant target base and
 * a value loaded from a constant table at a scaled index. ValueCollector proves both constants by
 * following reaching_definitions through ADR, ADRP, MOVZ, immediate ADD/SUB and MOV.
 * find_jump_table_bound enumerates backward paths from the load, and trace_register_back numbers
 * register values along each path to tie a CMP and its conditional branch, or a mask, extract or
 * narrow load, to the index. read_targets turns the combined bound into validated targets.
 */
#include "analysis/jump_table.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "analysis/branch.hpp"
#include "analysis/decode.hpp"
#include "common/bytes.hpp"

namespace vantorel::analysis {
namespace {

// Search limits: one pathological function must not stall a compiler thread.
constexpr std::size_t kMaxVisitedPredecessors = 50000;
// At most 64 distinct (address, register) pairs may be visited while proving one register's
// constants; past that the proof fails.
constexpr std::size_t kMaxValueMemo = 64;
// Backward paths from the table load stop growing at 96 instructions and are evaluated as they
// stand.
constexpr std::size_t kMaxPathLength = 96;
// More than 64 evaluated paths makes the whole bound Unknown, which read_targets turns into a scan
// up to the first invalid entry.
constexpr std::size_t kMaxEvaluatedPaths = 64;

// Matches SUBS immediate with Rd = 31, i.e. CMP Wn or Xn, #imm; bit 31 (width) and bit 22 (shift)
// are left out of the mask, so every such form matches.
bool is_compare_immediate(std::uint32_t w) { return (w & 0x7f80001f) == 0x7100001f; }

// imm12, shifted left by 12 when bit 22 is set, so CMP x1, #1, LSL #12 gives 4096.
std::uint64_t compare_immediate(std::uint32_t w) {
    std::uint64_t imm = bits(w, 21, 10);
    return bits(w, 22, 22) ? imm << 12 : imm;
}

// ---------------------------------------------------------------------------
// Constant values of registers.

class ValueCollector {
  public:
    explicit ValueCollector(const CfgContext& context) : context_(context) {}

    // Adds to values_ every constant reg can hold at address, plus offset; false once any reaching
    // definition is not a recognised constant form. Meeting an (address, reg) pair again, through
    // a loop or a join, succeeds only with the offset first recorded, which ends cycles and
    // rejects loops that keep adjusting the register.
    bool collect(std::uint64_t address, std::uint8_t reg, std::uint64_t offset) {
        auto [at, inserted] = memo_.try_emplace({address, reg}, offset);
        if (!inserted) return at->second == offset;
        if (memo_.size() > kMaxValueMemo) return false;
        // The search starts at the predecessors of address, so that instruction itself is not
        // inspected; a path reaching a function entry without a definition makes it fail.
        auto definitions = reaching_definitions(context_, address, reg);
        if (!definitions) return false;
        for (std::uint64_t o : *definitions)
            if (!collect_definition(o, reg, offset)) return false;
        return true;
    }

    // Meaningful only after collect returned true; register_value accepts it only when it holds
    // exactly one value.
    const std::set<std::uint64_t>& values() const { return values_; }

  private:
    // Interprets the definition at o. Absolute forms end the chain; ADD/SUB and MOV recurse from o
    // into their source. Example: ADRP x0 at 0x41004 with immediate 0, then ADD x0, x0, #0x120:
    // collecting x0 reaches the ADD, recurses with offset 0x120, reaches the ADRP and inserts
    // 0x41000 + 0x120 = 0x41120.
    bool collect_definition(std::uint64_t o, std::uint8_t reg, std::uint64_t offset) {
        auto word = word_at(context_.image, context_.base, o);
        if (!word) return false;
        std::uint32_t w = *word;
        std::uint8_t rd = w & 31;
        std::optional<std::uint64_t> value;
        // ADR adds the signed 21-bit offset to o; ADRP adds it in 4 KiB pages to o's page; MOVZ
        // shifts imm16 by 16 times hw.
        if ((w & 0x9f000000) == 0x10000000)  // ADR
            value = o + std::uint64_t(adr_immediate(w));
        else if ((w & 0x9f000000) == 0x90000000)  // ADRP
            value = (o & ~std::uint64_t(0xfff)) + (std::uint64_t(adr_immediate(w)) << 12);
        else if (bits(w, 30, 23) == 0b10100101)  // MOVZ
            value = std::uint64_t(bits(w, 20, 5)) << (16 * bits(w, 22, 21));
        if (value) {
            if (rd != reg) return false;
            values_.insert(offset + *value);
            return true;
        }
        // 64-bit ADD or SUB immediate with S clear: reg = rn ± imm, so rn must be worth offset +
        // imm for ADD and offset − imm for SUB, in wrapping arithmetic. Rn 31 is SP and is
        // refused.
        if (bits(w, 29, 23) == 0b0100010 && bits(w, 31, 31)) {  // ADD/SUB (immediate), 64-bit
            std::uint8_t rn = bits(w, 9, 5);
            if (rd != reg || rn == 31) return false;
            std::uint64_t imm = bits(w, 21, 10);
            if (bits(w, 22, 22)) imm <<= 12;
            return collect(o, rn, bits(w, 30, 30) ? offset - imm : offset + imm);
        }
        // ORR shifted register with Rn = XZR and no shift, the MOV Xd, Xm alias: Xm must carry the
        // same offset.
        if ((w & 0x7fe0ffe0) == 0x2a0003e0 && bits(w, 31, 31)) {  // MOV Xd, Xm
            if (rd != reg) return false;
            return collect(o, std::uint8_t(bits(w, 20, 16)), offset);
        }
        return false;
    }

    // Folds address and register into one 64-bit value before hashing, since std::pair has no
    // standard hash.
    struct KeyHash {
        std::size_t operator()(const std::pair<std::uint64_t, std::uint8_t>& k) const {
            return std::hash<std::uint64_t>()(k.first * 33 + k.second);
        }
    };

    const CfgContext& context_;
    std::unordered_map<std::pair<std::uint64_t, std::uint8_t>, std::uint64_t, KeyHash> memo_;
    // Ordered set, so equal constants from several definitions count as one value.
    std::set<std::uint64_t> values_;
};

// ---------------------------------------------------------------------------
// Bounds of the table index along backward paths.

enum class Recognised { none, copy, mask, extract, narrow_load };

// Effect of one instruction on a value: source is the register read, bound an exclusive
// power-of-two upper limit on the result.
struct Recognition {
    Recognised kind = Recognised::none;
    std::uint8_t source = 0;
    std::uint64_t bound = 0;
};

// 0 stands for 2^64 and above; recognise only builds bounds narrower than the register.
std::uint64_t power_of_two(unsigned exponent) {
    return exponent >= 64 ? 0 : std::uint64_t(1) << exponent;
}

// Classifies w. Copies are MOV Xd, Xm and SBFM or UBFM Xd, Xn, #0, #31 (SXTW and the 64-bit UXTW
// form; OR-ing bit 30 folds SBFM onto UBFM). Examples: AND w1, w0, #0xff has imms 7, bound 256;
// UBFX w1, w0, #4, #3 encodes immr 4, imms 6, bound 8.
Recognition recognise(std::uint32_t w) {
    std::uint8_t rn = bits(w, 9, 5);
    if ((w & 0x7fe0ffe0) == 0x2a0003e0) return {Recognised::copy, std::uint8_t(bits(w, 20, 16)), 0};
    if (((w | 0x40000000) & 0xfffffc00) == 0xd3407c00) return {Recognised::copy, rn, 0};

    bool sf = bits(w, 31, 31), n = bits(w, 22, 22);
    unsigned immr = bits(w, 21, 16), imms = bits(w, 15, 10), opc = bits(w, 30, 29);
    // An all-ones field (imms 63 for X, 31 for W) bounds nothing, so it is not a mask.
    bool narrow_enough = sf ? imms != 63 : imms < 31;
    bool and_immediate = bits(w, 28, 23) == 0b100100 && opc == 0;
    bool ubfm = bits(w, 28, 23) == 0b100110 && opc == 2;
    // AND immediate with immr 0 and N equal to sf is a low mask of imms + 1 ones; UBFM with immr 0
    // (UXTB, UXTH) keeps the same low bits.
    if (and_immediate && immr == 0 && n == sf && narrow_enough)
        return {Recognised::mask, rn, power_of_two(imms + 1)};
    if (ubfm && immr == 0 && narrow_enough) return {Recognised::mask, rn, power_of_two(imms + 1)};
    // UBFM with imms >= immr extracts imms − immr + 1 bits to the bottom.
    if (ubfm && immr != 0 && imms >= immr) {
        unsigned width = imms - immr;
        if (sf ? width != 63 : width < 31)
            return {Recognised::extract, rn, power_of_two(width + 1)};
    }

    // Zero-extending byte and halfword loads (bit 31 clear, opc 01) in unsigned-offset, unscaled
    // and register-offset forms bound the value by 2^(8 << size): 256 or 65536.
    unsigned size = bits(w, 31, 30);
    bool unsigned_offset = (w & 0x3fc00000) == 0x39400000 && !bits(w, 31, 31);
    bool unscaled = (w & 0x3fe00c00) == 0x38400000 && !bits(w, 31, 31);
    bool register_offset = (w & 0x3f200c00) == 0x38200800 && bits(w, 23, 22) == 1 && size <= 1;
    if (unsigned_offset || unscaled || register_offset)
        return {Recognised::narrow_load, rn, power_of_two(8u << size)};
    return {};
}

// Words that read or rewrite the flags between a compare and its branch.
bool touches_flags(std::uint32_t w) {
    if ((w & 0x3fe00000) == 0x1a800000) return true;  // CSEL, CSINC, CSINV, CSNEG
    if ((w & 0x3fe00000) == 0x3a400000) return true;  // CCMP, CCMN
    if ((w & 0x1fe00000) == 0x1a000000) return true;  // ADC, SBC and flag-setting forms
    // Bit 29 is the S bit of the classes below; only flag-setting forms end the scan.
    if (bits(w, 29, 29)) {
        if ((w & 0x1f000000) == 0x0b000000) return true;             // ADDS/SUBS register
        if (bits(w, 28, 23) == 0b100010) return true;                // ADDS/SUBS immediate
        if ((w & 0x7f000000) == 0x6a000000) return true;             // ANDS/BICS register
        if (bits(w, 28, 23) == 0b100100 && bits(w, 30, 29) == 3) return true;  // ANDS immediate
    }
    // Setting bit 21 folds MRS onto MSR (register), so both system-register moves count.
    if (((w | 0x200000) & 0xfff00000) == 0xd5300000) return true;  // MSR, MRS
    if ((w & 0xff20fc07) == 0x1e202000) return true;               // FCMP, FCMPE
    if ((w & 0xff200c00) == 0x1e200400) return true;               // FCCMP, FCCMPE
    return false;
}

// An index interval [lo, hi); hi stays absent until some condition sets it, and each call
// intersects, so several compares on one path combine.
struct Limits {
    std::uint64_t lo = 0;
    std::optional<std::uint64_t> hi;

    void at_least(std::uint64_t value) { lo = std::max(lo, value); }
    void below(std::uint64_t value) { hi = hi ? std::min(*hi, value) : value; }

    // Narrows by the condition under which the path continues after CMP index, #m; signed codes
    // are read as unsigned. Example: HI gives lo = m + 1; LS with m = 5 gives hi = 6, indices 0 to
    // 5.
    void apply(unsigned condition, std::uint64_t m) {
        switch (condition) {
            case 0x0: at_least(m); below(m + 1); break;   // EQ
            case 0x2: case 0xa: at_least(m); break;       // HS, GE
            case 0x3: case 0xb: below(m); break;          // LO, LT
            case 0x8: case 0xc: at_least(m + 1); break;   // HI, GT
            case 0x9: case 0xd: below(m + 1); break;      // LS, LE
            default: break;                               // NE, MI, PL, VS, VC, AL, NV
        }
    }
};

// ---------------------------------------------------------------------------
// Reading the table.

enum class Extension { none, uxtw, sxtw };

// Entry at table + (index << size_log2) is loaded, extended as the load and the ADD specify,
// shifted left by shift and added to target_base.
struct TableShape {
    std::uint64_t table = 0;
    std::uint64_t target_base = 0;
    unsigned size_log2 = 0;
    bool signed_load = false;
    bool load_is_32_bit = false;
    Extension extension = Extension::none;
    unsigned shift = 0;
};

// None when the entry address overflows or leaves the image, or the target is misaligned, outside
// the context or undecodable. Example: byte 0xfe via LDRSB Wt and ADD with SXTW #2: sign extension
// gives −2, the 32-bit mask 0xfffffffe, SXTW −2 again, the shift −8, so the target is target_base
// − 8.
std::optional<std::uint64_t> read_target(const CfgContext& context, const TableShape& shape,
                                         std::uint64_t index) {
    std::uint64_t entry_size = std::uint64_t(1) << shape.size_log2;
    std::uint64_t offset, address;
    if (__builtin_mul_overflow(index, entry_size, &offset) ||
        __builtin_add_overflow(shape.table, offset, &address))
        return std::nullopt;
    const std::uint8_t* bytes = image_bytes_at(context.image, context.base, address, entry_size);
    if (!bytes) return std::nullopt;
    std::uint64_t value = 0;
    for (std::uint64_t i = 0; i < entry_size; ++i) value |= std::uint64_t(bytes[i]) << (8 * i);
    unsigned width = unsigned(entry_size * 8);
    if (shape.signed_load && width < 64) value = std::uint64_t(std::int64_t(value << (64 - width)) >> (64 - width));
    // A load into a W register clears the upper 32 bits, even after sign extension.
    if (shape.load_is_32_bit) value &= 0xffffffff;
    if (shape.extension == Extension::uxtw) value &= 0xffffffff;
    if (shape.extension == Extension::sxtw) value = std::uint64_t(std::int64_t(std::int32_t(value)));
    // A shift of 64 or more gives 0 rather than an undefined C++ shift.
    std::uint64_t target = (shape.shift >= 64 ? 0 : value << shape.shift) + shape.target_base;
    bool valid = target % 4 == 0 && context.contains(target) &&
                 decode_a64(context.word(target)).has_value();
    if (!valid) return std::nullopt;
    return target;
}

// Reads the entries the bound allows; none when an exact bound meets an invalid entry.
std::optional<std::vector<std::uint64_t>> read_targets(const CfgContext& context,
                                                       const TableShape& shape,
                                                       const IndexBound& bound) {
    std::vector<std::uint64_t> targets;
    // An Exact bound is taken as the whole range [lo, hi): one invalid entry rejects the table.
    if (bound.kind == BoundKind::Exact) {
        for (std::uint64_t i = bound.lo; i < bound.hi; ++i) {
            auto target = read_target(context, shape, i);
            if (!target) return std::nullopt;
            targets.push_back(*target);
        }
        return targets;
    }
    // Unknown scans from 0 to 256 byte, 65536 halfword or 4096 wider entries; Width scans [lo,
    // width). Both stop at the first invalid entry, so fewer targets than the range may result.
    std::uint64_t first = 0, limit = shape.size_log2 == 0 ? 256 : shape.size_log2 == 1 ? 65536 : 4096;
    if (bound.kind == BoundKind::Width) {
        first = bound.lo;
        limit = bound.hi;
    }
    for (std::uint64_t i = first; i < limit; ++i) {
        auto target = read_target(context, shape, i);
        if (!target) break;
        targets.push_back(*target);
    }
    return targets;
}

// One assignment of the ADD's operands: base holds the constant target base, index the loaded
// entry.
struct Candidate {
    std::uint8_t base, index;
};

// The single definition of `reg` before `address`, if there is exactly one.
std::optional<std::uint64_t> single_definition(const CfgContext& context, std::uint64_t address,
                                               std::uint8_t reg) {
    auto definitions = reaching_definitions(context, address, reg);
    if (!definitions || definitions->size() != 1) return std::nullopt;
    return definitions->front();
}

}  // namespace

// Predecessors are the addresses context.preds lists plus the previous word unless it is an
// unconditional, indirect, return or trap branch. None at a function entry, where every backward
// search stops.
std::optional<std::vector<std::uint64_t>> predecessors(const CfgContext& context,
                                                       std::uint64_t address) {
    const FunctionRange& f = *context.function;
    // Relies on entries being ascending.
    if (std::binary_search(f.entries.begin(), f.entries.end(), address)) return std::nullopt;
    std::vector<std::uint64_t> result;
    if (auto listed = context.preds.find(address); listed != context.preds.end())
        result = listed->second;
    if (address > f.start) {
        BranchClass cls = classify_branch(context.word(address - 4), address - 4).cls;
        if (cls != BranchClass::Branch && cls != BranchClass::IndirectBranch &&
            cls != BranchClass::Return && cls != BranchClass::Trap)
            result.push_back(address - 4);
    }
    return result;
}

// Backward depth-first walk: a predecessor that writes reg is reported and not followed; others
// are followed, each once. None when the walk reaches an entry or exceeds 50000 addresses; a
// register above 30 is never reported, so its walk ends at an entry.
std::optional<std::vector<std::uint64_t>> reaching_definitions(const CfgContext& context,
                                                               std::uint64_t address,
                                                               std::uint8_t reg) {
    std::vector<std::uint64_t> work{address}, result;
    std::set<std::uint64_t> visited;
    while (!work.empty()) {
        std::uint64_t x = work.back();
        work.pop_back();
        auto before = predecessors(context, x);
        if (!before) return std::nullopt;
        for (std::uint64_t e : *before) {
            if (!visited.insert(e).second) continue;
            if (visited.size() > kMaxVisitedPredecessors) return std::nullopt;
            if (reg <= 30 && (written_registers(context.word(e)) >> reg & 1))
                result.push_back(e);
            else
                work.push_back(e);
        }
    }
    return result;
}

// The one constant reg holds at address on every path, or none when proof fails or values differ.
std::optional<std::uint64_t> register_value(const CfgContext& context, std::uint64_t address,
                                            std::uint8_t reg) {
    ValueCollector collector(context);
    if (!collector.collect(address, reg, 0) || collector.values().size() != 1) return std::nullopt;
    return *collector.values().begin();
}

// Bounds the index at the load along one path (path[0] nearest the load). Copies keep their
// source's value number and equal masks of one number share a number, so a CMP on any copy ties to
// the index. Masks, extracts and narrow loads give a width; a CMP followed by B.cond, with no flag
// change between, gives limits.
IndexBound trace_register_back(const CfgContext& context, const std::vector<std::uint64_t>& path,
                               std::uint64_t load, std::uint8_t index) {
    // The path in program order: farthest address first.
    std::vector<std::uint64_t> forward(path.rbegin(), path.rend());
    std::vector<std::uint32_t> words(forward.size());
    for (std::size_t i = 0; i < forward.size(); ++i) words[i] = context.word(forward[i]);

    // Numbers 0 to 31 are the registers' values on entry to the path; 32 and up are values written
    // on it.
    std::uint32_t number[32];
    for (std::uint32_t r = 0; r < 32; ++r) number[r] = r;
    std::uint32_t next_number = 32;
    std::unordered_map<std::uint32_t, std::uint64_t> bound_of;
    // Maps (source number, bound) to the masked value's number, so AND w2, w1, #0xff and UXTB w3,
    // w1 of the same w1 share one number.
    std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint32_t> derived;
    struct Compare {
        std::uint64_t imm;
        std::uint32_t number;
        std::size_t position;
    };
    std::vector<Compare> compares;

    for (std::size_t i = 0; i < words.size(); ++i) {
        std::uint32_t w = words[i];
        if (is_compare_immediate(w)) {
            compares.push_back({compare_immediate(w), number[bits(w, 9, 5)], i});
            continue;
        }
        std::uint32_t written = written_registers(w);
        if (written == 0) continue;
        Recognition seen = recognise(w);
        // Read before renumbering, since the destination may be the source, as in AND w0, w0,
        // #0xff.
        std::uint32_t source_number = number[seen.source];
        // Every written register gets a fresh number, covering instructions that write more than
        // Rd.
        for (std::uint32_t r = 0; r < 31; ++r)
            if (written >> r & 1) number[r] = next_number++;
        std::uint8_t rd = w & 31;
        if (rd >= 31) continue;
        switch (seen.kind) {
            case Recognised::copy: number[rd] = source_number; break;
            case Recognised::mask: {
                auto [at, fresh] = derived.try_emplace({source_number, seen.bound}, next_number);
                if (fresh) ++next_number;
                number[rd] = at->second;
                bound_of[at->second] = seen.bound;
                break;
            }
            case Recognised::extract:
            // The extracted or loaded value is new, so the bound attaches to rd's fresh number.
            case Recognised::narrow_load: bound_of[number[rd]] = seen.bound; break;
            case Recognised::none: break;
        }
    }

    std::uint32_t n = number[index & 31];
    std::optional<std::uint64_t> width;
    if (auto b = bound_of.find(n); b != bound_of.end()) width = b->second;
    Limits limits;
    for (const Compare& compare : compares) {
        // A compare in the last path position has no branch before the load.
        if (compare.number != n || compare.position + 1 >= words.size()) continue;
        for (std::size_t i = compare.position + 1; i < words.size(); ++i) {
            std::uint32_t w = words[i];
            // B.cond: if the next address on the path (or the load) is the following word, the
            // path falls through, and flipping bit 0 inverts the condition. Example: CMP w1, #7;
            // B.HI then fall-through turns HI into LS, hi = 8.
            if ((w & 0xff000010) == 0x54000000) {
                std::uint64_t next = i + 1 < forward.size() ? forward[i + 1] : load;
                unsigned condition = w & 0xf;
                if (next == forward[i] + 4) condition ^= 1;
                limits.apply(condition, compare.imm);
                break;
            }
            if (touches_flags(w)) break;
        }
    }
    // An upper limit makes the bound Exact, narrowed by any width; a width alone gives Width;
    // neither gives Unknown.
    if (limits.hi) return {limits.lo, width ? std::min(*limits.hi, *width) : *limits.hi, BoundKind::Exact};
    if (width) return {limits.lo, *width, BoundKind::Width};
    return {0, 0, BoundKind::Unknown};
}

// Depth-first over backward paths from the load; each finished path is evaluated and the result is
// the union of their ranges. Any Unknown path, or more than 64 evaluated, gives Unknown; any Width
// path makes the result Width.
IndexBound find_jump_table_bound(const CfgContext& context, std::uint64_t load,
                                 std::uint8_t index) {
    // An empty interval, so the first evaluated path sets both ends; the empty path alone is
    // evaluated when the load has no predecessors.
    IndexBound result{UINT64_MAX, 0, BoundKind::Exact};
    std::size_t evaluated = 0;
    std::vector<std::vector<std::uint64_t>> paths(1);
    while (!paths.empty()) {
        std::vector<std::uint64_t> path = std::move(paths.back());
        paths.pop_back();
        std::uint64_t o = path.empty() ? load : path.back();

        std::optional<IndexBound> proven;
        // Only an Exact proof ends the path here; otherwise it grows to seek a compare farther
        // back.
        if (!path.empty() && is_compare_immediate(context.word(o))) {
            IndexBound bound = trace_register_back(context, path, load, index);
            if (bound.kind == BoundKind::Exact) proven = bound;
        }
        if (!proven && path.size() < kMaxPathLength) {
            // An entry yields no predecessors, so the path ends there.
            std::vector<std::uint64_t> before = predecessors(context, o).value_or(std::vector<std::uint64_t>{});
            // Dropping addresses already on the path keeps every path loop-free.
            std::erase_if(before, [&](std::uint64_t p) {
                return std::find(path.begin(), path.end(), p) != path.end();
            });
            if (!before.empty()) {
                for (std::uint64_t p : before) {
                    paths.push_back(path);
                    paths.back().push_back(p);
                }
                continue;
            }
        }
        if (++evaluated > kMaxEvaluatedPaths) return {0, 0, BoundKind::Unknown};
        IndexBound bound = proven ? *proven : trace_register_back(context, path, load, index);
        if (bound.kind == BoundKind::Unknown) return bound;
        result.lo = std::min(result.lo, bound.lo);
        result.hi = std::max(result.hi, bound.hi);
        if (bound.kind == BoundKind::Width) result.kind = BoundKind::Width;
    }
    return result;
}

// Resolves the indirect branch at site through reg, expecting LDR* Wi/Xi, [Xtable, Xm, LSL #size]
// then ADD reg, Xbase, Wi/Xi with optional extension or shift, Xtable and Xbase each holding one
// provable constant. Returns targets, site, table, whether the bound was inexact, and entry bytes.
std::optional<JumpTable> resolve_jump_table(const CfgContext& context, std::uint64_t site,
                                            std::uint8_t reg) {
    auto d = single_definition(context, site, reg);
    if (!d) return std::nullopt;
    auto add = word_at(context.image, context.base, *d);
    if (!add || (*add & 31) != reg) return std::nullopt;
    std::uint32_t w = *add;

    Extension extension = Extension::none;
    unsigned shift;
    // UXTW and SXTW extend a 32-bit entry; UXTX and SXTX (options 011, 111) leave 64 bits
    // unchanged; other options or a shift above 4 are refused.
    if ((w & 0xffe00000) == 0x8b200000) {  // ADD (extended register)
        shift = bits(w, 12, 10);
        unsigned option = bits(w, 15, 13);
        if (shift > 4) return std::nullopt;
        if (option == 0b010) extension = Extension::uxtw;
        else if (option == 0b110) extension = Extension::sxtw;
        else if (option != 0b011 && option != 0b111) return std::nullopt;
    } else if ((w & 0xffe00000) == 0x8b000000) {  // ADD (shifted register), LSL
        // Shifted-register ADD with shift type LSL: the 6-bit amount.
        shift = bits(w, 15, 10);
    } else {
        return std::nullopt;
    }
    std::uint8_t rn = bits(w, 9, 5), rm = bits(w, 20, 16);
    std::vector<Candidate> candidates{{rn, rm}};
    // A plain ADD is commutative, so either operand may be the entry; with extension or shift only
    // Rm can be.
    if (extension == Extension::none && shift == 0) candidates.push_back({rm, rn});

    for (const Candidate& candidate : candidates) {
        auto v = single_definition(context, *d, candidate.index);
        if (!v) continue;
        auto load_word = word_at(context.image, context.base, *v);
        if (!load_word || (*load_word & 0x3f200c00) != 0x38200800) continue;
        std::uint32_t l = *load_word;
        unsigned size = bits(l, 31, 30), opc = bits(l, 23, 22);
        TableShape shape;
        shape.size_log2 = size;
        shape.extension = extension;
        shape.shift = shift;
        // opc 01 zero-extends (32-bit result unless entries are 64-bit); opc 10 is LDRSB, LDRSH or
        // LDRSW into X; opc 11 with byte or halfword is LDRSB or LDRSH into W. Other combinations
        // are not table loads.
        if (opc == 1) {
            shape.load_is_32_bit = size != 3;
        } else if (opc == 2 && size != 3) {
            shape.signed_load = true;
        } else if (opc == 3 && size <= 1) {
            shape.signed_load = true;
            shape.load_is_32_bit = true;
        } else {
            continue;
        }
        // The load must write the candidate and, for entries wider than a byte, scale its index by
        // the entry size, as read_target assumes.
        if ((l & 31) != candidate.index || (size != 0 && !bits(l, 12, 12))) continue;
        auto table = register_value(context, *v, std::uint8_t(bits(l, 9, 5)));
        auto target_base = register_value(context, *d, candidate.base);
        if (!table || !target_base) continue;
        shape.table = *table;
        shape.target_base = *target_base;

        // The bound is sought for the load's index register Rm, starting at the load.
        IndexBound bound = find_jump_table_bound(context, *v, std::uint8_t(bits(l, 20, 16)));
        auto targets = read_targets(context, shape, bound);
        if (!targets || targets->empty()) return std::nullopt;
        return JumpTable{std::move(*targets), site, *table, bound.kind != BoundKind::Exact,
                         std::uint8_t(1u << size)};
    }
    return std::nullopt;
}

}  // namespace vantorel::analysis
