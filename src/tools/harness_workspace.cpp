/*
 * Renders the four text files of the Cargo workspace from one HarnessInputs: the workspace
 * manifest, which patches the shader library to a local path; the harness manifest, which depends
 * on the runtime and game crates; a build script that hands each object to the linker; and a
 * main.rs that gathers every object's entry table. The position of an object in inputs.objects is
 * the k of its vantorel_table_{k} symbols.
 */
#include "tools/harness_workspace.hpp"

#include <fmt/format.h>

namespace vantorel::tools {
namespace {
#ifdef _WIN32
// Decided when this tool is compiled, not by the generated workspace: only a Windows build of the
// tool links the resource file.
constexpr bool kLinkResourceFile = true;
#else
constexpr bool kLinkResourceFile = false;
#endif
}  // namespace

std::string workspace_manifest(const HarnessInputs& inputs) {
    return fmt::format(
        "[workspace]\n"
        "resolver = \"3\"\n"
        "members = [\"harness\"]\n"
        "\n"
        "[profile.release]\n"
        "debug = \"line-tables-only\"\n"
        "incremental = false\n"
        "\n"
        "[patch.crates-io]\n"
        "{} = {{ path = \"{}\" }}\n",
        kShaderLibraryPackage, inputs.shader_library);
}

std::string harness_manifest(const HarnessInputs& inputs) {
    return fmt::format(
        "[package]\n"
        "name = \"harness\"\n"
        "version = \"0.0.0\"\n"
        "edition = \"2024\"\n"
        "publish = false\n"
        "\n"
        "[[bin]]\n"
        "name = \"vantorel\"\n"
        "path = \"src/main.rs\"\n"
        "\n"
        "[dependencies]\n"
        "vantorel-runtime = {{ path = \"{}\" }}\n"
        "vantorel = {{ path = \"{}\" }}\n",
        inputs.runtime_crate, inputs.game_crate);
}

std::string harness_build_script(const HarnessInputs& inputs) {
    std::string script = "fn main() {\n";
    // Each link input also gets a rerun-if-changed line, so Cargo reruns the script when that file
    // changes.
    auto link = [&](const std::string& path) {
        script += fmt::format(
            "    println!(\"cargo:rustc-link-arg={0}\");\n    println!(\"cargo:rerun-if-changed={0}\");\n",
            path);
    };
    for (const std::string& object : inputs.objects) link(object);
    // A compiled resource file is a Windows link input; an ELF link cannot take it.
    if (kLinkResourceFile) link(inputs.resource);
    script += "}\n";
    return script;
}

std::string harness_main(const HarnessInputs& inputs) {
    std::string declarations = "\nunsafe extern \"C\" {\n";
    std::string chain;
    for (std::size_t k = 0; k < inputs.objects.size(); ++k) {
        declarations += fmt::format(
            "    static vantorel_table_{0}: rt::Entry;\n    static vantorel_table_{0}_len: u64;\n", k);
        // Each table after the first opens a nested .chain( call, so for three objects the text
        // grows to e0.chain(e1.chain(e2 and the closing parentheses come after the loop.
        if (k) chain += ".chain(";
        chain += fmt::format("rt::entries(&raw const vantorel_table_{0}, vantorel_table_{0}_len)", k);
    }
    declarations += "}\n";
    // One closing parenthesis per nested chain, objects.size() - 1 in all: two for three objects.
    if (!inputs.objects.empty()) chain += std::string(inputs.objects.size() - 1, ')');
    std::string entries = fmt::format(
        "{{ rt::install_probes(vec![{}]); unsafe {{ {}.collect() }} }}", inputs.probe_table, chain);
    return fmt::format("use vantorel_runtime as rt;\n{}\nfn main() {{\n    vantorel::main({});\n}}\n",
                       declarations, entries);
}

}  // namespace vantorel::tools
