// The per-thread object of the native back end: one LLVM context, module and
// target machine, the declarations of the runtime entry points and of every
// function of the batch, the entry tables, and the emission of the object file.
//
// Emission streams: the code generator compiles one function at a time, and a
// function's IR is built just before the code generator reaches it and freed
// right after its machine code is out, so that a thread's memory does not grow
// with the IR of its whole batch.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <unordered_set>
#include <vector>

#include "common/error.hpp"
#include "recomp/cpu_layout.hpp"

namespace llvm {
class Function;
class FunctionType;
class LLVMContext;
class MDNode;
class Module;
class TargetMachine;
}  // namespace llvm

namespace vantorel::recomp {

// Which object file the back end writes: ELF for this host (System V calls) or
// COFF for x86_64-pc-windows-msvc (Windows x64 calls).
enum class ObjectFormat : std::uint8_t { HostElf, WindowsCoff };

// The optimisation that runs on each function before instruction selection.
enum class Pipeline : std::uint8_t {
    Light,  // mem2reg, EarlyCSE, InstCombine, SimplifyCFG
    O2,     // the full -O2 function simplification pipeline
    None,   // instruction selection only
};

struct CodegenOptions {
    bool verify = false;  // run the IR verifier on every function
    ObjectFormat format = ObjectFormat::HostElf;
    Pipeline pipeline = Pipeline::Light;
};

// The declarations of the nine runtime entry points, indexed by `RuntimeEntry`.
struct RuntimeImports {
    std::array<llvm::Function*, kRuntimeEntryCount> functions{};
    llvm::Function* operator[](RuntimeEntry entry) const {
        return functions[static_cast<std::size_t>(entry)];
    }
};

struct Optimizer;

struct ObjectState {
    std::unique_ptr<llvm::LLVMContext> context;
    std::unique_ptr<llvm::TargetMachine> target;
    std::unique_ptr<llvm::Module> module;
    llvm::FunctionType* signature = nullptr;  // (ptr cpu, i64 resume) -> void
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // (start, length), batch order
    std::map<std::uint64_t, llvm::Function*> function_ids;  // declared f_ symbols by start
    std::uint64_t resume_points = 0;
    RuntimeImports imports;
    llvm::MDNode* tbaa_cpu = nullptr;    // access tag of register-record fields
    llvm::MDNode* tbaa_guest = nullptr;  // access tag of guest memory
    CodegenOptions options;
    std::unique_ptr<Optimizer> optimizer;
    // Functions that only this object calls, compiled without optimisation
    // and released once emitted (see define_helper).
    std::unordered_set<const llvm::Function*> helpers;

    ObjectState();
    ObjectState(ObjectState&&) noexcept;
    ObjectState& operator=(ObjectState&&) noexcept;
    ~ObjectState();
};

// The x86-64 target machine for the format, with the instruction-set
// extensions of the machine that runs the compiler.
Result<std::unique_ptr<llvm::TargetMachine>> build_target(const CodegenOptions& options);

// A new object state: the module "guest", the runtime entry points, and one
// exported f_ symbol per (start, length) pair.
Result<ObjectState> declare_runtime_imports(
    std::span<const std::pair<std::uint64_t, std::uint64_t>> ranges, const CodegenOptions& options);

// Runs the chosen optimisation pipeline on one built function (and the
// verifier first when asked for); an error is the verifier's text.
Result<void> finish_function(ObjectState& state, llvm::Function& function);

// A new private function (ptr cpu, ptr memory, i32 which) -> void, placed
// right after `after` so that the code generator compiles it next, for code
// that runs rarely: it is compiled without optimisation, which costs a
// fraction of the time. Its body is the caller's to build; finish it with
// finish_helper.
llvm::Function* define_helper(ObjectState& state, llvm::Function& after, const std::string& name);
// The verifier, when asked for, on a built helper.
Result<void> finish_helper(ObjectState& state, llvm::Function& helper);

// Defines vantorel_table_{index} (one 24-byte row per range) and its _len.
Result<void> define_entry_tables(ObjectState& state, std::uint64_t index);

// Builds the body of the function of ranges[i] into the state's module.
using BodySource = std::function<Result<void>(ObjectState&, std::size_t)>;

// The object file's bytes. With a body source, each function of `ranges` is
// built by the source just before the code generator compiles it and its IR is
// released right after; the first error of the source is returned. Without one,
// the functions already built are compiled.
Result<std::vector<std::uint8_t>> emit_object(ObjectState state, const BodySource& source = {});

}  // namespace vantorel::recomp
