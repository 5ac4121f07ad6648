// The per-thread object: target machine, module, declarations, entry tables,
// per-function optimisation and streaming emission of the object file.
#include "recomp/object_state.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include <llvm/Analysis/AliasAnalysis.h>
#include <llvm/Analysis/CGSCCPassManager.h>
#include <llvm/Analysis/LoopAnalysisManager.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/DerivedTypes.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/GlobalVariable.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/LegacyPassManager.h>
#include <llvm/IR/MDBuilder.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/PassManager.h>
#include <llvm/IR/Verifier.h>
#include <llvm/MC/TargetRegistry.h>
#include <llvm/Pass.h>
#include <llvm/Passes/PassBuilder.h>
#include <llvm/Support/CommandLine.h>
#include <llvm/Support/TargetSelect.h>
#include <llvm/Support/raw_ostream.h>
#include <llvm/Target/TargetMachine.h>
#include <llvm/Target/TargetOptions.h>
#include <llvm/TargetParser/Host.h>
#include <llvm/TargetParser/Triple.h>
#include <llvm/Transforms/InstCombine/InstCombine.h>
#include <llvm/Transforms/Scalar/EarlyCSE.h>
#include <llvm/Transforms/Scalar/SimplifyCFG.h>
#include <llvm/Transforms/Utils/Mem2Reg.h>

#include "recomp/overflow_compares.hpp"

namespace vantorel::recomp {

std::string function_symbol(std::uint64_t start) { return fmt::format("f_{:x}", start); }
std::string table_symbol(std::uint64_t index) { return fmt::format("vantorel_table_{}", index); }
std::string table_len_symbol(std::uint64_t index) { return table_symbol(index) + "_len"; }
std::string object_file_name(std::uint64_t index) { return fmt::format("guest{}.obj", index); }

// The new pass manager's analysis managers and the function pipeline, made once
// per object and reused for every function.
struct Optimizer {
    llvm::LoopAnalysisManager lam;
    llvm::FunctionAnalysisManager fam;
    llvm::CGSCCAnalysisManager cgam;
    llvm::ModuleAnalysisManager mam;
    llvm::PassBuilder builder;
    llvm::FunctionPassManager pipeline;

    Optimizer(llvm::TargetMachine* target, Pipeline choice) : builder(target) {
        fam.registerPass([&] { return builder.buildDefaultAAPipeline(); });
        builder.registerModuleAnalyses(mam);
        builder.registerCGSCCAnalyses(cgam);
        builder.registerFunctionAnalyses(fam);
        builder.registerLoopAnalyses(lam);
        builder.crossRegisterProxies(lam, fam, cgam, mam);
        switch (choice) {
        case Pipeline::Light:
            // The register slots are scalar allocas, each loaded and stored
            // whole with its own type: promotion alone turns them into values.
            // SROA's slicing found nothing more in them for 4% of the time.
            pipeline.addPass(llvm::PromotePass());
            pipeline.addPass(llvm::EarlyCSEPass());
            pipeline.addPass(llvm::InstCombinePass());
            // No dead-store elimination: the stores left here are write-backs
            // of registers and guest stores, of which it removed none on the
            // programs measured (their objects came out byte for byte the
            // same without it), for about 8% of the back end's time.
            pipeline.addPass(llvm::SimplifyCFGPass());
            break;
        case Pipeline::O2:
            pipeline = builder.buildFunctionSimplificationPipeline(llvm::OptimizationLevel::O2,
                                                                   llvm::ThinOrFullLTOPhase::None);
            break;
        case Pipeline::None:
            break;
        }
    }
};

ObjectState::ObjectState() = default;
ObjectState::ObjectState(ObjectState&&) noexcept = default;
ObjectState& ObjectState::operator=(ObjectState&&) noexcept = default;
ObjectState::~ObjectState() {
    // Analyses refer to the module, the module to the context: release in that order.
    optimizer.reset();
    module.reset();
    target.reset();
    context.reset();
}

namespace {

// Code generator settings whose defaults cost time that grows far faster than
// a function's size, on the large functions that lifted guest code makes:
// - the AVX-512 domain reassignment walks the closure of every general register
//   again for each candidate instruction (a function of 2,400 guest
//   instructions spent most of its 40 seconds there); it only moves a few
//   integer operations into mask registers;
// - CodeGenPrepare starts over from the first block after every change to the
//   dominator tree unless the function counts as huge, when it revisits only
//   the blocks it changed; a guest function is huge from a few hundred blocks
//   (join_overflow_compares spares it the tree it would still recompute).
// - the greedy allocator grows the region of a live range it splits through
//   every block that range crosses, up to a budget; on functions of thousands
//   of blocks the default budget made region growing a quarter of the back
//   end's time, and a smaller one bails out to the cheaper splits early
//   (a quarter less work for a function of 8,000 guest instructions; the
//   kernels ran as fast, and a budget of 100 had made one of them slower).
// And two schedulers whose work the generated code does not repay on the
// out-of-order hosts measured (the kernels ran as fast without them): the list
// scheduler after register allocation, which some host CPUs turn on (9% of the
// back end's work), and the machine scheduler before it (5%).
void apply_codegen_settings() {
    const std::string huge_function_blocks = std::to_string(kHugeFunctionBlocks);
    const std::pair<const char*, const char*> settings[] = {
        {"disable-x86-domain-reassignment", "true"},
        {"cgpp-huge-func", huge_function_blocks.c_str()},
        {"grow-region-complexity-budget", "300"},
        {"post-RA-scheduler", "false"},
        {"enable-misched", "false"},
    };
    auto& options = llvm::cl::getRegisteredOptions();
    unsigned position = 0;
    for (const auto& [name, value] : settings) {
        llvm::cl::Option* option = options.lookup(name);
        if (option == nullptr) internal_failure("the code generator has no setting named " + std::string(name));
        // A position past the program name: some settings count as given only there.
        option->addOccurrence(++position, name, value);
    }
}

void initialise_x86_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        LLVMInitializeX86TargetInfo();
        LLVMInitializeX86Target();
        LLVMInitializeX86TargetMC();
        LLVMInitializeX86AsmPrinter();
        apply_codegen_settings();
    });
}

std::string triple_of(ObjectFormat format) {
    return format == ObjectFormat::WindowsCoff ? "x86_64-pc-windows-msvc" : "x86_64-unknown-linux-gnu";
}

// "+avx2,+bmi2,-avx512f,...": what the code generator detects on this machine.
std::string host_features() {
    std::string features;
    for (const auto& feature : llvm::sys::getHostCPUFeatures()) {
        if (!features.empty()) features += ',';
        features += (feature.second ? '+' : '-');
        features += feature.first().str();
    }
    return features;
}

llvm::Function* declare(llvm::Module& module, llvm::FunctionType* type, const std::string& name) {
    auto* function = llvm::Function::Create(type, llvm::GlobalValue::ExternalLinkage, name, module);
    function->setDoesNotThrow();
    return function;
}

}  // namespace

Result<std::unique_ptr<llvm::TargetMachine>> build_target(const CodegenOptions& options) {
    initialise_x86_once();
    const std::string triple = triple_of(options.format);
    std::string error;
    const llvm::Target* target = llvm::TargetRegistry::lookupTarget(triple, error);
    if (target == nullptr) return fail(error);
    llvm::TargetOptions target_options;
    std::unique_ptr<llvm::TargetMachine> machine(target->createTargetMachine(
        triple, llvm::sys::getHostCPUName(), host_features(), target_options, llvm::Reloc::PIC_,
        std::nullopt, llvm::CodeGenOptLevel::Default));
    if (!machine) return fail(fmt::format("cannot create a target machine for {}", triple));
    return machine;
}

Result<ObjectState> declare_runtime_imports(
    std::span<const std::pair<std::uint64_t, std::uint64_t>> ranges, const CodegenOptions& options) {
    auto machine = build_target(options);
    if (!machine) return tl::unexpected(machine.error());

    ObjectState state;
    state.options = options;
    state.context = std::make_unique<llvm::LLVMContext>();
    state.target = std::move(*machine);
    state.module = std::make_unique<llvm::Module>("guest", *state.context);
    state.module->setTargetTriple(state.target->getTargetTriple().str());
    state.module->setDataLayout(state.target->createDataLayout());

    llvm::LLVMContext& context = *state.context;
    auto* ptr = llvm::PointerType::get(context, 0);
    auto* i32 = llvm::Type::getInt32Ty(context);
    auto* i64 = llvm::Type::getInt64Ty(context);
    auto* void_type = llvm::Type::getVoidTy(context);
    state.signature = llvm::FunctionType::get(void_type, {ptr, i64}, false);

    auto* address_and_code = llvm::FunctionType::get(void_type, {ptr, i64, i32}, false);
    auto* address_only = llvm::FunctionType::get(void_type, {ptr, i64}, false);
    auto* crc_type = llvm::FunctionType::get(i32, {i32, i64, i32}, false);
    auto& module = *state.module;
    auto& imports = state.imports.functions;
    auto name = [](RuntimeEntry entry) { return std::string(runtime_entry_name(entry)); };
    auto slot = [](RuntimeEntry entry) { return static_cast<std::size_t>(entry); };
    imports[slot(RuntimeEntry::Crc32)] = declare(module, crc_type, name(RuntimeEntry::Crc32));
    imports[slot(RuntimeEntry::Call)] = declare(module, address_only, name(RuntimeEntry::Call));
    for (RuntimeEntry entry : {RuntimeEntry::Unhandled, RuntimeEntry::Trap, RuntimeEntry::Svc}) {
        imports[slot(entry)] = declare(module, address_and_code, name(entry));
    }
    imports[slot(RuntimeEntry::Miss)] = declare(module, address_only, name(RuntimeEntry::Miss));
    for (RuntimeEntry entry : {RuntimeEntry::Counter, RuntimeEntry::Yield}) {
        imports[slot(entry)] = declare(module, address_and_code, name(entry));
    }
    imports[slot(RuntimeEntry::Probe)] = declare(module, address_only, name(RuntimeEntry::Probe));
    imports[slot(RuntimeEntry::Crc32)]->setOnlyAccessesInaccessibleMemory();
    imports[slot(RuntimeEntry::Crc32)]->setDoesNotAccessMemory();

    for (const auto& [start, length] : ranges) {
        llvm::Function* function = declare(module, state.signature, function_symbol(start));
        if (options.format == ObjectFormat::WindowsCoff) {
            function->setUWTableKind(llvm::UWTableKind::Async);
        }
        state.function_ids.emplace(start, function);
    }
    state.ranges.assign(ranges.begin(), ranges.end());

    // Two alias classes: the register record and guest memory never overlap.
    llvm::MDBuilder md(context);
    llvm::MDNode* root = md.createTBAARoot("vantorel");
    llvm::MDNode* cpu_type = md.createTBAAScalarTypeNode("cpu", root);
    llvm::MDNode* guest_type = md.createTBAAScalarTypeNode("guest", root);
    state.tbaa_cpu = md.createTBAAStructTagNode(cpu_type, cpu_type, 0);
    state.tbaa_guest = md.createTBAAStructTagNode(guest_type, guest_type, 0);

    state.optimizer = std::make_unique<Optimizer>(state.target.get(), options.pipeline);
    return state;
}

namespace {

Result<void> verify_when_asked(const ObjectState& state, const llvm::Function& function) {
    if (!state.options.verify) return {};
    std::string text;
    llvm::raw_string_ostream out(text);
    if (!llvm::verifyFunction(function, &out)) return {};
    out.flush();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    for (char& c : text) {
        if (c == '\n') c = ' ';
    }
    return fail(text);
}

}  // namespace

llvm::Function* define_helper(ObjectState& state, llvm::Function& after, const std::string& name) {
    llvm::LLVMContext& context = *state.context;
    auto* ptr = llvm::PointerType::get(context, 0);
    auto* type = llvm::FunctionType::get(llvm::Type::getVoidTy(context), {ptr, ptr, llvm::Type::getInt32Ty(context)},
                                         false);
    auto* helper = llvm::Function::Create(type, llvm::GlobalValue::PrivateLinkage, name);
    state.module->getFunctionList().insertAfter(after.getIterator(), helper);
    helper->setDoesNotThrow();
    helper->addFnAttr(llvm::Attribute::NoInline);
    helper->addFnAttr(llvm::Attribute::OptimizeNone);
    helper->addFnAttr(llvm::Attribute::Cold);
    if (state.options.format == ObjectFormat::WindowsCoff) helper->setUWTableKind(llvm::UWTableKind::Async);
    state.helpers.insert(helper);
    return helper;
}

Result<void> finish_helper(ObjectState& state, llvm::Function& helper) { return verify_when_asked(state, helper); }

Result<void> finish_function(ObjectState& state, llvm::Function& function) {
    if (auto verified = verify_when_asked(state, function); !verified) return verified;
    Optimizer& optimizer = *state.optimizer;
    optimizer.pipeline.run(function, optimizer.fam);
    optimizer.fam.clear(function, function.getName());
    join_overflow_compares(function);
    return {};
}

Result<void> define_entry_tables(ObjectState& state, std::uint64_t index) {
    llvm::LLVMContext& context = *state.context;
    auto* i64 = llvm::Type::getInt64Ty(context);
    auto* ptr = llvm::PointerType::get(context, 0);
    auto* row_type = llvm::StructType::get(context, {i64, i64, ptr});
    std::vector<llvm::Constant*> rows;
    rows.reserve(state.ranges.size());
    for (const auto& [start, length] : state.ranges) {
        llvm::Function* function = state.function_ids.at(start);
        rows.push_back(llvm::ConstantStruct::get(
            row_type, {llvm::ConstantInt::get(i64, start), llvm::ConstantInt::get(i64, length), function}));
    }
    auto* table_type = llvm::ArrayType::get(row_type, rows.size());
    auto* table = new llvm::GlobalVariable(*state.module, table_type, true,
                                           llvm::GlobalValue::ExternalLinkage,
                                           llvm::ConstantArray::get(table_type, rows), table_symbol(index));
    table->setAlignment(llvm::Align(8));
    auto* length = new llvm::GlobalVariable(*state.module, i64, true, llvm::GlobalValue::ExternalLinkage,
                                            llvm::ConstantInt::get(i64, rows.size()),
                                            table_len_symbol(index));
    length->setAlignment(llvm::Align(8));
    return {};
}

namespace {

// A helper stays defined (a private declaration is no valid IR), with a body
// of one unreachable instruction in place of its code.
void release_helper(llvm::Function& helper) {
    helper.deleteBody();
    helper.setLinkage(llvm::GlobalValue::PrivateLinkage);
    new llvm::UnreachableInst(helper.getContext(), llvm::BasicBlock::Create(helper.getContext(), "", &helper));
}

// Runs last for every function of the code generator's pipeline: releases the
// function's IR once its machine code is out, then builds the next function of
// the batch, which the code generator reaches next.
struct Streamer {
    ObjectState& state;
    const BodySource& source;
    std::unordered_map<const llvm::Function*, std::size_t> index_of;
    Result<void> status;

    void build(std::size_t index) {
        if (status) status = source(state, index);
    }

    bool function_emitted(llvm::Function& function) {
        if (state.helpers.count(&function) != 0) {
            release_helper(function);
            return true;
        }
        auto found = index_of.find(&function);
        if (found == index_of.end()) return false;
        function.deleteBody();
        // Ranges that share a start share this function: the next one to build
        // is the first range with another function.
        std::size_t next = found->second + 1;
        while (next < state.ranges.size() && state.ranges[next].first == state.ranges[found->second].first)
            ++next;
        if (next < state.ranges.size()) build(next);
        return true;
    }
};

class StreamingPass : public llvm::FunctionPass {
public:
    static char ID;
    explicit StreamingPass(Streamer& streamer) : llvm::FunctionPass(ID), streamer_(streamer) {}
    bool runOnFunction(llvm::Function& function) override {
        return streamer_.function_emitted(function);
    }
    llvm::StringRef getPassName() const override { return "Release emitted guest function"; }

private:
    Streamer& streamer_;
};

char StreamingPass::ID = 0;

}  // namespace

Result<std::vector<std::uint8_t>> emit_object(ObjectState state, const BodySource& source) {
    llvm::SmallVector<char, 0> bytes;
    {
        llvm::raw_svector_ostream out(bytes);
        llvm::legacy::PassManager passes;
        if (state.target->addPassesToEmitFile(passes, out, nullptr, llvm::CodeGenFileType::ObjectFile,
                                              /*DisableVerify=*/true)) {
            return fail("the target cannot write object files");
        }
        Streamer streamer{state, source, {}, {}};
        if (source) {
            for (std::size_t i = 0; i < state.ranges.size(); ++i) {
                streamer.index_of.emplace(state.function_ids.at(state.ranges[i].first), i);
            }
            passes.add(new StreamingPass(streamer));
            if (!state.ranges.empty()) streamer.build(0);
            if (!streamer.status) return tl::unexpected(streamer.status.error());
        }
        passes.run(*state.module);
        if (!streamer.status) return tl::unexpected(streamer.status.error());
    }
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace vantorel::recomp
