// boost-check speed: generates a trace of arwing update lines that the model
// matches (the buttons change every few frames, with a hit now and then) and times
// the check of its text.
//
//   boost_check_bench [LINES]    (default 1,000,000)
#include <chrono>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "tools/boost_check.hpp"
#include "tools/boost_model.hpp"

namespace {

using namespace vantorel::tools;

// Flags go into the trace as 0x1 or 0x0, the same text for every boolean field of the line.
std::string hex(bool flag) { return flag ? "0x1" : "0x0"; }

// Appends one aw-update line: the model state read through pointer chains off x0, the two button
// bytes, the ten settings floats and the frame time in s0, ending with a newline.
void append_update(std::string& out, std::uint64_t number, const BoostState& s, bool boost, bool brake,
                   float dt) {
    fmt::format_to(std::back_inserter(out),
                   "T1 0x7100001000 p{} aw-update f32@[[[[x0]+0x18]+0x38]]+0xa0={} "
                   "f32@[[[[x0]+0x18]+0x38]]+0x9c={} u8@[[[[x0]+0x18]+0x38]]+0xd3={} "
                   "u8@[[[[x0]+0x18]+0x38]]+0xd0={} u8@[[[[x0]+0x18]+0x38]]+0xd1={} "
                   "u32@[[[[x0]+0x18]+0x38]]+0x4c={:#x} u8@[[[[x0]+0x18]+0x50]]+0x86={} "
                   "u8@[[[[x0]+0x18]+0x50]]+0x87={}",
                   number, s.gauge, s.speed, hex(s.lock), hex(s.boosting), hex(s.braking), s.state,
                   hex(boost), hex(brake));
    // Offsets step by 0x18, and entry i of this table goes with ARWING_SETTINGS[i], so that array
    // must hold at least ten floats.
    const unsigned offsets[] = {0x0, 0x18, 0x30, 0x48, 0x60, 0x78, 0x90, 0xa8, 0xc0, 0xd8};
    for (int i = 0; i < 10; ++i)
        fmt::format_to(std::back_inserter(out), " f32@[[[x0]+0x18]+0x30]+{:#x}={}", offsets[i],
                       ARWING_SETTINGS[i]);
    fmt::format_to(std::back_inserter(out), " s0={}\n", dt);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t lines = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const float dt = 1.0f / 30.0f;
    std::string trace;
    BoostState state{0.0f, 0.0f, 1, false, false, false};
    for (std::uint64_t n = 1; n <= lines; ++n) {
        // The phase moves every 7 lines and repeats every 35: n = 7..20 holds boost, n = 21..27
        // holds brake, and n = 28..41 holds neither.
        const std::uint64_t phase = (n / 7) % 5;
        const bool boost = phase == 1 || phase == 2, brake = phase == 3;
        append_update(trace, n, state, boost, brake, dt);
        std::vector<float> hits;
        // Every 97th line adds a hit after its update line; odd n takes 40 and even n 12.5, so n =
        // 97 gives 40 and n = 194 gives 12.5.
        if (n % 97 == 0) {
            const float damage = n % 2 ? 40.0f : 12.5f;
            fmt::format_to(std::back_inserter(trace), "T1 0x7100001000 p{} aw-hit s0={}\n", n, damage);
            hits.push_back(damage);
        }
        // The step uses the same buttons and hits that the lines recorded, so the next update line
        // carries the state the model predicts.
        state = step_vehicle(state, boost, brake, dt, ARWING_SETTINGS, hits).next;
    }

    // Only the check is timed; building the trace is not.
    const auto start = std::chrono::steady_clock::now();
    auto report = check_boost_traces(trace, std::nullopt);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!report) {
        fmt::print(stderr, "error: {}\n", report.error().message);
        return 2;
    }
    fmt::print("{} update lines, {:.1f} MB of trace\n", lines, trace.size() / 1e6);
    fmt::print("{}", report->text);
    fmt::print("check      {:.2f} s ({:.0f} lines/s, {:.0f} MB/s)\n", seconds, lines / seconds,
               trace.size() / 1e6 / seconds);
    // Exit code 0 when the model matched, 1 when it did not, 2 when the check itself failed.
    return report->matched ? 0 : 1;
}
