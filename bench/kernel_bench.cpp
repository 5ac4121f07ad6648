// Generated code against native code and qemu-aarch64: each kernel of
// bench/kernels is recompiled (discovered, compiled, linked and loaded) and run
// on the runtime core, and the same source runs as a native -O2 program and as
// a Linux AArch64 program under qemu-aarch64. Prints the best of nine runs,
// each kernel's time against native and the geometric means of those ratios.
// Times are processor time (user and system), which other work on a busy
// machine hardly changes; the three forms take turns all the same.
//
//   kernel_bench [light|o2|none] [kernel...]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/time.h>

#include <fmt/format.h>

#include "analysis/discovery.hpp"
#include "guest_code.hpp"
#include "loader/exefs.hpp"
#include "run_program.hpp"
#include "runtime/session.hpp"

namespace {

using namespace vantorel;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point begin) {
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

double seconds_of(const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec * 1e-6; }

// Processor time of this thread, or of the waited-for children.
double cpu_seconds(bool children) {
    if (children) {
        rusage usage{};
        getrusage(RUSAGE_CHILDREN, &usage);
        return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
    }
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

constexpr int kRuns = 9;

struct Timed {
    double seconds = 1e30;
    std::string out;
};

template <class Run>
void time_once(Timed& best, bool in_child, Run run) {
    const double begin = cpu_seconds(in_child);
    std::string out = run();
    best.seconds = std::min(best.seconds, cpu_seconds(in_child) - begin);
    best.out = std::move(out);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string which = argc > 1 ? argv[1] : "light";
    testing::CompileSetup setup;
    setup.verify = false;
    setup.pipeline = which == "o2" ? recomp::Pipeline::O2 : which == "none" ? recomp::Pipeline::None : recomp::Pipeline::Light;
    const std::string dir = VANTOREL_KERNEL_DIR;
    std::vector<std::string> kernels(argv + std::min(argc, 2), argv + argc);
    if (kernels.empty()) {
        std::istringstream names(VANTOREL_KERNELS);  // the kernels built, separated by spaces
        for (std::string name; names >> name;) kernels.push_back(name);
    }
    fmt::print("{:<11} {:>9} {:>12} {:>9} {:>9} {:>12} {:>11}\n", "kernel", "compile s", "recompiled s",
               "native s", "qemu s", "recomp/nat", "qemu/nat");
    double log_recompiled = 0, log_qemu = 0;
    for (const std::string& kernel : kernels) {
        auto image = loader::load_exefs(dir + "/" + kernel);
        if (!image) {
            fmt::print(stderr, "{}: {}\n", kernel, image.error().message);
            return 1;
        }
        auto discovered = analysis::discover_functions(*image);
        if (!discovered) {
            fmt::print(stderr, "{}: {}\n", kernel, discovered.error().message);
            return 1;
        }
        setup.redirects.clear();
        for (const analysis::PltStub& stub : discovered->plt_stubs) {
            if (stub.target != 0) setup.redirects.emplace(stub.stub, stub.target);
        }
        auto entry = runtime::Session::main_entry(*image);
        const std::vector<analysis::FunctionRange>& functions = discovered->functions;
        const auto compile_begin = Clock::now();
        auto code = testing::LoadedCode::compile(*image, {functions}, testing::scratch_folder("kernel-" + kernel), setup);
        const double compile_seconds = seconds_since(compile_begin);

        Timed recompiled, native, qemu;
        for (int run = 0; run < kRuns; ++run) {
            time_once(recompiled, false, [&] {
                std::string out;
                runtime::SessionOptions options;
                options.output = &out;
                auto session = runtime::Session::create(code.rows(), options);
                if (!session || !(*session)->load_image(*image)) return std::string("(no session)");
                const int exit_code = (*session)->run(*entry);
                if (exit_code != 0) out += fmt::format("(exit {})", exit_code);
                return out;
            });
            time_once(native, true, [&] { return testing::run_program({dir + "/kernel_native_" + kernel}).out; });
            time_once(qemu, true, [&] { return testing::run_program({"qemu-aarch64", dir + "/" + kernel + "-aarch64"}).out; });
        }
        if (recompiled.out != native.out || qemu.out != native.out) {
            fmt::print(stderr, "{}: outputs differ: recompiled {:?} native {:?} qemu {:?}\n", kernel, recompiled.out,
                       native.out, qemu.out);
        }
        const double recompiled_ratio = recompiled.seconds / native.seconds;
        const double qemu_ratio = qemu.seconds / native.seconds;
        log_recompiled += std::log(recompiled_ratio);
        log_qemu += std::log(qemu_ratio);
        fmt::print("{:<11} {:>9.2f} {:>12.3f} {:>9.3f} {:>9.3f} {:>12.2f} {:>11.2f}\n", kernel, compile_seconds,
                   recompiled.seconds, native.seconds, qemu.seconds, recompiled_ratio, qemu_ratio);
    }
    const double count = static_cast<double>(kernels.size());
    fmt::print("{:<11} {:>9} {:>12} {:>9} {:>9} {:>12.2f} {:>11.2f}\n", "geo. mean", "", "", "", "",
               std::exp(log_recompiled / count), std::exp(log_qemu / count));
    return 0;
}
