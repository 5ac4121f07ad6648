// `vk-probe`: the part names checked, the device opened and its lines printed, the
// entry name made, the program set loaded when a part reads it, the parts run in
// order with their done lines, and the validation summary.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/output.hpp"
#include "tools/handlers.hpp"
#include "tools/vk_probe/parts.hpp"
#include "wgsl/spirv.hpp"

namespace vantorel::tools {
namespace vk_probe {
namespace {

void print_summary() {
    const ValidationCounters& counters = validation_counters();
    print_out("validation   {} errors; {} reports of {}'s function-variable layouts ({}, the game's SPIR-V too)\n",
              counters.errors.load(), counters.layout_reports.load(), wgsl::kLibraryName, kLayoutReportId);
}

}  // namespace
}  // namespace vk_probe

Outcome run_vk_probe(const VkProbe& args) {
    using namespace vk_probe;
    auto parts = resolve_parts(args.parts);
    if (!parts) return tl::unexpected(parts.error());
    auto device = open_probe_device(args.validate);
    if (!device) return tl::unexpected(device.error());
    print_out("device       {}, driver {}, validation {}, legacy vertex attributes {}\n", device->name, device->driver,
              args.validate ? "on" : "off", device->legacy_vertex_attributes);
    const std::string entry_name = run_entry_name(args.warm);
    std::vector<ProbeProgram> programs;
    if (std::any_of(parts->begin(), parts->end(), [](const PartRow* row) { return row->reads_programs; })) {
        auto loaded = load_program_set(args.zip, program_limit(args.limit));
        if (!loaded) return tl::unexpected(loaded.error());
        programs = std::move(*loaded);
    }
    bool passed = true;
    const PartContext context{*device, programs, entry_name, args};
    for (const PartRow* part : *parts) {
        const auto start = std::chrono::steady_clock::now();
        if (PartOutcome failure = part->run(context)) {
            print_out("{}: {}\n", part->name, *failure);
            passed = false;
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        print_out("{}: done in {:.1f} s\n", part->name, elapsed.count());
    }
    print_summary();
    flush_or_die(stdout);
    return passed && validation_counters().errors.load() == 0;
}

}  // namespace vantorel::tools
