// Control-flow class and written registers of one AArch64 word, read from its raw
// bits alone. Neither function consults the instruction decoder, so their answers
// do not depend on which instructions the decoder accepts.
#pragma once

#include <cstdint>

namespace vantorel::analysis {

enum class BranchClass : std::uint8_t {
    Other,           // no transfer of control: execution falls through
    Branch,          // B
    CondBranch,      // B.cond, CBZ, CBNZ, TBZ, TBNZ
    Call,            // BL
    IndirectCall,    // BLR and its authenticated forms
    IndirectBranch,  // BR and its authenticated forms
    Return,          // RET, RETAA, RETAB, ERET
    Trap,            // UDF, BRK, HLT
};

struct BranchInfo {
    BranchClass cls = BranchClass::Other;
    std::uint8_t reg = 0;      // target register, IndirectBranch only
    std::uint64_t target = 0;  // guest address, Branch, CondBranch and Call only
};

// X0 to X18 and X30: the registers a call may leave changed.
inline constexpr std::uint32_t CALL_CLOBBERS = 0x4007ffff;

// How the word at guest address `address` transfers control. Targets wrap modulo 2^64.
BranchInfo classify_branch(std::uint32_t word, std::uint64_t address);

// A conservative mask of the general registers X0..X30 the word may write (bit n is
// Xn); register 31 (SP or the zero register) is never part of it.
std::uint32_t written_registers(std::uint32_t word);

}  // namespace vantorel::analysis
