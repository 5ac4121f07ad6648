// Speed of the shader translator on synthetic compute programs of about 1,000
// instructions in each body form: one straight block, forward branches only
// (guarded blocks), and backward branches (the loop around a switch). Prints
// instructions per second on one thread and the process's peak memory.
//
// The category translators are not written yet, so the programs are made of
// the instructions the translator already takes: scheduling and reconvergence
// words, branches and predicated exits.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gpu/shader/module.hpp"

using namespace vantorel;

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kPt = 7;
constexpr int kInstructions = 1000;

void put(Bytes& bytes, std::uint64_t lo, std::uint64_t hi) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(lo >> (8 * i)));
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(hi >> (8 * i)));
}

void put_bra(Bytes& bytes, std::int64_t offset) {
    const std::uint64_t field = static_cast<std::uint64_t>(offset) & ((std::uint64_t{1} << 50) - 1);
    put(bytes, 0x947 | kPt << 12 | field << 32, field >> 32 | std::uint64_t{7} << 23);
}

void put_filler(Bytes& bytes, int i) {
    switch (i % 4) {
    case 0: put(bytes, 0x918 | kPt << 12, 0); break;                              // NOP
    case 1: put(bytes, 0x91a | kPt << 12 | std::uint64_t{3} << 38, 0); break;     // DEPBAR
    case 2: put(bytes, 0x94d | std::uint64_t{2} << 12, std::uint64_t{7} << 23); break;  // @P2 EXIT
    default: put(bytes, 0x918 | kPt << 12, 0); break;
    }
}

// Every eighth instruction a branch `step` instructions away (0: none).
Bytes program(int step) {
    Bytes bytes;
    for (int i = 0; i < kInstructions; ++i) {
        if (step != 0 && i % 8 == 7 && i + step >= 0 && i + step < kInstructions)
            put_bra(bytes, 16 * static_cast<std::int64_t>(step - 1));
        else
            put_filler(bytes, i);
    }
    put(bytes, 0xfffffff000007947, 0x383ffff);
    return bytes;
}

void measure(const char* name, const Bytes& bytes) {
    std::uint64_t runs = 0;
    std::size_t text = 0;
    const auto start = Clock::now();
    double seconds = 0;
    while (seconds < 0.5 || runs < 10) {
        auto module = gpu::translate_program(bytes);
        if (!module) {
            fmt::print("{}: {}\n", name, gpu::display_translate_error(module.error()));
            return;
        }
        text = module->text.size();
        ++runs;
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    const double instructions = static_cast<double>(runs) * static_cast<double>(bytes.size() / 16);
    fmt::print("{:<10} {:>6} instructions, {:>7} bytes of WGSL: {:>12.0f} instructions/s ({:.1f} us per program)\n",
               name, bytes.size() / 16, text, instructions / seconds, seconds * 1e6 / static_cast<double>(runs));
}

}  // namespace

int main() {
    measure("straight", program(0));
    measure("forward", program(5));
    measure("loop", program(-6));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    fmt::print("peak memory {:.1f} MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
}
