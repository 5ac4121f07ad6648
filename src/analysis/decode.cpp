// decode_a64: validity and mnemonic from LLVM's AArch64 disassembler, operands from
// our own reader of the instruction bits (operands.cpp).
#include "analysis/decode.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <llvm/MC/MCAsmInfo.h>
#include <llvm/MC/MCContext.h>
#include <llvm/MC/MCDisassembler/MCDisassembler.h>
#include <llvm/MC/MCInst.h>
#include <llvm/MC/MCInstPrinter.h>
#include <llvm/MC/MCInstrInfo.h>
#include <llvm/MC/MCRegisterInfo.h>
#include <llvm/MC/MCSubtargetInfo.h>
#include <llvm/MC/MCTargetOptions.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/TargetParser/Triple.h>

#include "analysis/operands.hpp"
#include "common/error.hpp"

namespace vantorel::analysis {
namespace {

// The one triple used for the target lookup, the MC objects and both printers.
constexpr const char* kTriple = "aarch64-unknown-linux-gnu";

// Index i holds the name of the Mnemonic enumerator with value i, because both are expanded from
// the same list with INVALID or Invalid first; mnemonic_table and mnemonic_name rely on this.
constexpr std::string_view kMnemonicNames[] = {
    "INVALID",
#define VANTOREL_MNEMONIC(name) #name,
#include "analysis/mnemonics.def"
#undef VANTOREL_MNEMONIC
};

// Instructions whose text in LLVM's tables is not the architecture's mnemonic:
// the variable shifts print as their aliases and DUP (scalar) as MOV.
struct MnemonicOverride {
    std::string_view opcode_prefix;
    Mnemonic mnemonic;
};
// Matched by prefix against LLVM's opcode names and applied after the name lookup, so they
// override it.
constexpr MnemonicOverride kMnemonicOverrides[] = {
    {"ASRV", Mnemonic::ASRV}, {"LSLV", Mnemonic::LSLV}, {"LSRV", Mnemonic::LSRV},
    {"RORV", Mnemonic::RORV}, {"DUPi", Mnemonic::DUP},
};

// LLVM decodes these under +fp16fml, but decode_a64 refuses them.
bool is_rejected_widening_multiply(Mnemonic m) {
    return m == Mnemonic::FMLAL || m == Mnemonic::FMLAL2 || m == Mnemonic::FMLSL ||
           m == Mnemonic::FMLSL2;
}

// ASCII letters only; every other byte is kept as it is.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// One LLVM disassembler with the guest's features, and the mnemonic of each of its
// opcodes. Each thread builds its own on first use.
struct Disassembler {
    std::unique_ptr<llvm::MCRegisterInfo> registers;
    std::unique_ptr<llvm::MCAsmInfo> asm_info;
    std::unique_ptr<llvm::MCSubtargetInfo> subtarget;
    std::unique_ptr<llvm::MCInstrInfo> instructions;
    // The context keeps pointers to the register, assembler and subtarget info declared above it.
    // Members are destroyed in reverse order, so the context and decoder go before the objects
    // they point into.
    std::unique_ptr<llvm::MCContext> context;
    std::unique_ptr<llvm::MCDisassembler> decoder;
    std::unique_ptr<llvm::MCInstPrinter> printer;  // with aliases, for instruction_text
    // Indexed by LLVM opcode number; Invalid where no mnemonic name matched.
    std::vector<Mnemonic> mnemonic_of_opcode;
};

const llvm::Target& aarch64_target() {
    static std::once_flag initialised;
    // Target registration runs once per process, whichever thread builds the first disassembler;
    // the lookup itself runs on every call.
    std::call_once(initialised, [] {
        LLVMInitializeAArch64TargetInfo();
        LLVMInitializeAArch64TargetMC();
        LLVMInitializeAArch64Disassembler();
    });
    std::string error;
    const llvm::Target* target = llvm::TargetRegistry::lookupTarget(kTriple, error);
    if (target == nullptr) internal_failure("AArch64 disassembler: " + error);
    return *target;
}

// The mnemonic of every opcode, from the printer's text of the instruction without
// aliases ("ldaxp\t" gives LDAXP). Instructions in the hint space print as
// "hint\t#25"; they are named after the opcode (PACIASP).
std::vector<Mnemonic> mnemonic_table(const llvm::Target& target, Disassembler& d) {
    const llvm::Triple triple(kTriple);
    std::unique_ptr<llvm::MCInstPrinter> printer(
        target.createMCInstPrinter(triple, 0, *d.asm_info, *d.instructions, *d.registers));
    if (!printer) internal_failure("AArch64 disassembler: no instruction printer");
    // This printer only names opcodes and is dropped on return; the one kept for instruction_text
    // prints aliases.
    printer->applyTargetSpecificCLOption("no-aliases");

    std::unordered_map<std::string, Mnemonic> by_name;
    // Starts at 1 so that no printed text can map to Invalid.
    for (std::size_t i = 1; i < std::size(kMnemonicNames); ++i) {
        by_name.emplace(std::string(kMnemonicNames[i]), static_cast<Mnemonic>(i));
    }
    // The conditional branch's printed text upper-cases to "B.", which matches no enumerator name.
    by_name.emplace("B.", Mnemonic::B_cond);

    std::vector<Mnemonic> table(d.instructions->getNumOpcodes(), Mnemonic::Invalid);
    for (unsigned opcode = 0; opcode < table.size(); ++opcode) {
        const std::string_view opcode_name(d.instructions->getName(opcode));
        llvm::MCInst inst;
        inst.setOpcode(opcode);
        // The instruction carries only its opcode; opcodes without text stay Invalid.
        const char* text = printer->getMnemonic(&inst).first;
        if (text == nullptr) continue;
        std::string_view asm_text(text);
        const std::size_t tab = asm_text.find_first_of("\t ");
        // For "ldaxp\t" the tab is at 5 and 6 < 6 fails, so the name is LDAXP. For "hint\t#25" the
        // tab is at 4 and 5 < 8 holds, so the opcode name is used. A text with no blank keeps all
        // of it.
        const bool fixed_operands = tab != std::string_view::npos && tab + 1 < asm_text.size();
        const std::string name = upper(fixed_operands ? opcode_name : asm_text.substr(0, tab));
        if (auto found = by_name.find(name); found != by_name.end()) table[opcode] = found->second;
        for (const MnemonicOverride& o : kMnemonicOverrides) {
            if (opcode_name.starts_with(o.opcode_prefix)) table[opcode] = o.mnemonic;
        }
    }
    return table;
}

std::unique_ptr<Disassembler> make_disassembler() {
    const llvm::Target& target = aarch64_target();
    auto d = std::make_unique<Disassembler>();
    // Built in dependency order: the assembler info needs the register info, the context needs all
    // three infos, the decoder needs the subtarget and context, and the mnemonic table needs the
    // instruction, register and assembler info.
    d->registers.reset(target.createMCRegInfo(kTriple));
    llvm::MCTargetOptions options;
    d->asm_info.reset(target.createMCAsmInfo(*d->registers, kTriple, options));
    // The guest feature string here decides what the decoder accepts.
    d->subtarget.reset(target.createMCSubtargetInfo(kTriple, "", std::string(kGuestFeatures)));
    d->instructions.reset(target.createMCInstrInfo());
    if (!d->registers || !d->asm_info || !d->subtarget || !d->instructions) {
        internal_failure("AArch64 disassembler: incomplete target");
    }
    d->context = std::make_unique<llvm::MCContext>(llvm::Triple(kTriple), d->asm_info.get(),
                                                   d->registers.get(), d->subtarget.get());
    d->decoder.reset(target.createMCDisassembler(*d->subtarget, *d->context));
    if (!d->decoder) internal_failure("AArch64 disassembler: no decoder");
    d->mnemonic_of_opcode = mnemonic_table(target, *d);
    d->printer.reset(target.createMCInstPrinter(llvm::Triple(kTriple), 0, *d->asm_info, *d->instructions,
                                                *d->registers));
    if (!d->printer) internal_failure("AArch64 disassembler: no instruction printer");
    d->printer->setPrintImmHex(true);
    return d;
}

Disassembler& thread_disassembler() {
    // Built on each thread's first call and never shared between threads, so no locking guards the
    // decoder or printer.
    thread_local std::unique_ptr<Disassembler> disassembler = make_disassembler();
    return *disassembler;
}

// MSR (register): the source is the 64-bit register w[4:0], 31 meaning XZR.
void correct_msr_register(std::uint32_t word, DecodedInstruction& inst) {
    // Rewrites operand 1 from the raw register bits, and raises the count to 2 when
    // decode_operands gave fewer.
    if ((word & 0xfff00000) != 0xd5100000) return;
    inst.operands[1] = Operand{.kind = OperandKind::Reg, .reg = static_cast<std::uint8_t>(word & 31),
                               .width = 64};
    if (inst.operand_count < 2) inst.operand_count = 2;
}

// 64-bit ADD, ADDS, SUB, SUBS (extended register) with option 010 extend by UXTW.
void correct_uxtw_extend(std::uint32_t word, DecodedInstruction& inst) {
    if ((word & 0x9fe0e000) != 0x8b204000) return;
    Operand& third = inst.operands[2];
    // Only a ShiftedReg third operand is changed; its register and amount stay as decode_operands
    // read them.
    if (third.kind == OperandKind::ShiftedReg) third.style = ShiftExtend::UXTW;
}

// LLVM's instruction of a word; false when the word does not decode (SoftFail
// still decodes).
bool llvm_decode(const Disassembler& d, std::uint32_t word, llvm::MCInst& inst) {
    // Little-endian byte order whatever the host: 0x11223344 becomes 44 33 22 11. The decoded size
    // goes unused, and the decoder's comments go to llvm::nulls().
    const std::uint8_t bytes[4] = {std::uint8_t(word), std::uint8_t(word >> 8),
                                   std::uint8_t(word >> 16), std::uint8_t(word >> 24)};
    std::uint64_t size = 0;
    return d.decoder->getInstruction(inst, size, llvm::ArrayRef<std::uint8_t>(bytes), 0, llvm::nulls()) !=
           llvm::MCDisassembler::Fail;
}

}  // namespace

std::string_view mnemonic_name(Mnemonic mnemonic) {
    // Special-cased because the listed name is B_cond; an index outside the table gives "INVALID".
    if (mnemonic == Mnemonic::B_cond) return "B.cond";
    const auto index = static_cast<std::size_t>(mnemonic);
    return index < std::size(kMnemonicNames) ? kMnemonicNames[index] : kMnemonicNames[0];
}

std::optional<DecodedInstruction> decode_a64(std::uint32_t word) {
    const Disassembler& d = thread_disassembler();
    llvm::MCInst inst;
    if (!llvm_decode(d, word, inst)) return std::nullopt;

    DecodedInstruction decoded;
    decoded.mnemonic = d.mnemonic_of_opcode[inst.getOpcode()];
    // Opcodes the table leaves unnamed are undecodable too, so a word decodes only when LLVM
    // accepts it and the table names its opcode.
    if (decoded.mnemonic == Mnemonic::Invalid || is_rejected_widening_multiply(decoded.mnemonic)) {
        return std::nullopt;
    }
    decoded.opcode = static_cast<std::uint16_t>(inst.getOpcode());
    // Operands are read from the raw bits, and the two corrections run afterwards so that they
    // overwrite what decode_operands set.
    decode_operands(word, decoded);
    correct_msr_register(word, decoded);
    correct_uxtw_extend(word, decoded);
    return decoded;
}

std::optional<std::string> instruction_text(std::uint32_t word) {
    // Checked first so that text exists for exactly the words decode_a64 accepts; the second LLVM
    // decode then succeeds, and its result is not checked.
    if (!decode_a64(word)) return std::nullopt;
    Disassembler& d = thread_disassembler();
    llvm::MCInst inst;
    llvm_decode(d, word, inst);
    std::string text;
    llvm::raw_string_ostream stream(text);
    d.printer->printInst(&inst, 0, "", *d.subtarget, stream);
    stream.flush();
    // The printer separates mnemonic and operands with a tab.
    std::size_t start = text.find_first_not_of('\t');
    text.erase(0, start == std::string::npos ? text.size() : start);
    if (const std::size_t tab = text.find('\t'); tab != std::string::npos) text[tab] = ' ';
    return text;
}

}  // namespace vantorel::analysis
