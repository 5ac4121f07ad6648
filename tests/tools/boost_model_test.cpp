// The boost model, bit for bit: a table of edge cases whose expected bits come from
// the reference model in boost_model_reference.py (Python floats rounded to f32
// after each operation), and many generated calls compared with that reference.
//
// The same tests also run against a copy of the model built for a CPU with fused
// multiply-add (boost_model_fma_tests); there they run only on such a CPU.
#include <bit>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "python_reference.hpp"
#include "scratch_dir.hpp"
#include "tools/boost_model.hpp"

namespace vantorel::tools {
namespace {

std::string raw_bits(float value) { return fmt::format("{:08x}", std::bit_cast<std::uint32_t>(value)); }

bool model_runs_here() {
#ifdef BOOST_MODEL_FMA_COPY
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return true;
#endif
}

#define SKIP_WITHOUT_MODEL_CPU() \
    if (!model_runs_here()) GTEST_SKIP() << "this copy of the model needs AVX2 and FMA"

// --- the call protocol of the reference model ---

float from_bits(const std::string& text) { return std::bit_cast<float>(std::uint32_t(std::stoul(text, nullptr, 16))); }

// A result's bits; every NaN alike, since payloads are not compared.
std::string bits(float value) { return std::isnan(value) ? "nan" : raw_bits(value); }

BoostState read_state(std::istream& in) {
    std::string gauge, speed;
    unsigned state, lock, boosting, braking;
    in >> gauge >> speed >> state >> lock >> boosting >> braking;
    return {from_bits(gauge), from_bits(speed), state, lock != 0, boosting != 0, braking != 0};
}

std::string state_text(const BoostState& s) {
    return fmt::format("{} {} {} {:d} {:d} {:d}", bits(s.gauge), bits(s.speed), s.state, s.lock,
                       s.boosting, s.braking);
}

float read_float(std::istream& in) {
    std::string word;
    in >> word;
    return from_bits(word);
}

bool read_flag(std::istream& in) {
    unsigned flag;
    in >> flag;
    return flag != 0;
}

VehicleSettings read_settings(std::istream& in) {
    VehicleSettings s;
    for (float& value : s) value = read_float(in);
    return s;
}

// Runs one call of the protocol on the C++ model.
std::string run_call(const std::string& call) {
    std::istringstream in(call);
    std::string op;
    in >> op;
    if (op == "add_calc") {
        float v[5];
        for (float& x : v) x = read_float(in);
        return bits(add_calc(v[0], v[1], v[2], v[3], v[4]));
    }
    if (op == "step_speed") {
        BoostState s = read_state(in);
        const float dt = read_float(in);
        const bool boost = read_flag(in), brake = read_flag(in);
        step_speed(s, 300.0f, -300.0f, dt, boost, brake);
        return state_text(s);
    }
    if (op == "step_gauge") {
        BoostState s = read_state(in);
        const float maximum = read_float(in), rate = read_float(in), dt = read_float(in);
        std::uint32_t actions;
        in >> actions;
        step_gauge(s, maximum, rate, dt, actions);
        return state_text(s);
    }
    if (op == "step_vehicle") {
        const BoostState s = read_state(in);
        const bool boost = read_flag(in), brake = read_flag(in);
        const float dt = read_float(in);
        const VehicleSettings settings = read_settings(in);
        std::vector<float> hits;
        for (std::string word; in >> word;) hits.push_back(from_bits(word));
        const VehicleStep step = step_vehicle(s, boost, brake, dt, settings, hits);
        return fmt::format("{} {:d} {:d}", state_text(step.next), step.hit_forced, step.full);
    }
    if (op == "hit") return fmt::format("{:d}", hit_forces_cooldown(read_float(in)));
    if (op == "perfect") {
        const BoostState s = read_state(in);
        const VehicleSettings settings = read_settings(in);
        std::uint64_t count;
        in >> count;
        const int result = perfect_release(s, settings, count);
        return fmt::format("{} {}", result, count);
    }
    ADD_FAILURE() << "unknown call " << call;
    return "";
}

// Words of the table that stand for several: dt = f32(1/30) and the known settings.
std::string expand(const std::string& call) {
    const std::map<std::string, std::string> words = {
        {"dt", "3d088889"},
        {"arwing", "43870000 44e10000 44610000 44610000 44610000 43e10000 44160000 42b40000 42700000 41f00000"},
        {"blue-marine", "43870000 437a0000 42c80000 43960000 42fa0000 42c80000 43960000 42b40000 42200000 41a00000"},
    };
    std::istringstream in(call);
    std::string text;
    for (std::string word; in >> word;) {
        auto found = words.find(word);
        text += (text.empty() ? "" : " ") + (found == words.end() ? word : found->second);
    }
    return text;
}

// The reference model's answers to the calls, one per call.
std::vector<std::string> reference_results(const std::vector<std::string>& calls) {
    testing::ScratchDir dir;
    {
        std::ofstream out(dir / "calls.txt");
        for (const std::string& call : calls) out << call << '\n';
    }
    const testing::ProgramRun run = testing::run_program(
        {"python3", VANTOREL_SOURCE_DIR "/tests/tools/boost_model_reference.py",
         (dir / "calls.txt").string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return testing::output_lines(run.out);
}

struct ModelCase {
    const char* call;
    const char* expected;
};

// Expected bits from boost_model_reference.py.
constexpr ModelCase kCases[] = {
        // step_vehicle: STATE BOOST BRAKE DT S0..S9 HITS... -> STATE HIT_FORCED FULL.
        // The arwing boosting from 890 reaches 950, capped at 900.
        {"step_vehicle 00000000 445e8000 1 0 0 0 1 0 dt arwing", "40000000 44610000 0 0 1 0 0 0"},
        // A gauge of 5 at rest drains to exactly 4 and keeps the lock.
        {"step_vehicle 40a00000 00000000 1 1 0 0 0 0 dt arwing", "40800000 00000000 1 1 0 0 0 1"},
        // Both buttons without the lock boost; with the lock either button rests (state 2).
        {"step_vehicle 40a00000 00000000 1 0 0 0 1 1 dt arwing", "40e00000 42700001 0 0 1 0 0 0"},
        {"step_vehicle 40a00000 42c80000 1 1 0 0 1 0 dt arwing", "40800000 428c0000 2 1 0 0 0 1"},
        {"step_vehicle 40a00000 42c80000 1 1 0 0 0 1 dt arwing", "40800000 428c0000 2 1 0 0 0 1"},
        // -0.0 at rest stays -0.0; a speed that would cross 0 stops at +0.0.
        {"step_vehicle 3f800000 80000000 1 0 0 0 0 0 dt arwing", "00000000 80000000 1 0 0 0 0 0"},
        {"step_vehicle 00000000 40000000 1 0 0 0 0 0 dt arwing", "00000000 00000000 1 0 0 0 0 0"},
        {"step_vehicle 00000000 c0000000 1 0 0 0 0 0 dt arwing", "00000000 00000000 1 0 0 0 0 0"},
        // The gauge reaches its maximum; braking stops at -s6.
        {"step_vehicle 42b30000 00000000 1 0 0 0 1 0 dt arwing", "42b40000 42700001 0 1 1 0 0 1"},
        {"step_vehicle 00000000 c4158000 0 0 0 0 0 1 dt arwing", "40000000 c4160000 0 0 0 1 0 0"},
        // A row that a fused multiply-add would change: -59 + dt*1800.
        {"step_vehicle 00000000 c26c0000 0 0 0 0 1 0 dt arwing", "40000000 3f800020 0 0 1 0 0 0"},
        // Hits while boosting or braking: 39.99995, 38.00001, 1000 and NaN; at rest nothing.
        {"step_vehicle 00000000 00000000 0 0 0 0 1 0 dt arwing 421ffff3", "40000000 42700001 0 1 1 0 1 0"},
        {"step_vehicle 00000000 00000000 0 0 0 0 1 0 dt arwing 421c0000", "40000000 42700001 0 0 1 0 0 0"},
        {"step_vehicle 00000000 00000000 0 0 0 0 0 1 dt arwing 421c0000 42180003", "40000000 c1f00001 0 1 0 1 1 0"},
        {"step_vehicle 00000000 00000000 0 0 0 0 1 0 dt arwing 447a0000 7fc00000", "40000000 42700001 0 1 1 0 1 0"},
        {"step_vehicle 40a00000 00000000 1 0 0 0 0 0 dt arwing 447a0000", "40800000 00000000 1 1 0 0 0 1"},
        {"step_vehicle 42b30000 00000000 1 0 0 0 1 0 dt arwing 447a0000", "42b40000 42700001 0 1 1 0 1 1"},
        // The blue-marine's speed limit.
        {"step_vehicle 00000000 43960000 1 0 0 0 1 0 dt blue-marine", "3faaaaab 43960000 0 0 1 0 0 0"},
        // hit HIT -> FORCES: 39.99995, 39, 38.00001, 1000, 40, 38, NaN, -40.
        {"hit 421ffff3", "1"},
        {"hit 421c0000", "0"},
        {"hit 42180003", "1"},
        {"hit 447a0000", "1"},
        {"hit 42200000", "1"},
        {"hit 42180000", "1"},
        {"hit 7fc00000", "0"},
        {"hit c2200000", "0"},
        // add_calc C T K MAX MIN: equal, below the minimum step (target below), both
        // directions, a negative and a NaN maximum step, a NaN current value.
        {"add_calc 41200000 41200000 3e4ccccd 40c00000 3a83126f", "00000000"},
        {"add_calc 41200000 411fffd6 3e4ccccd 40c00000 3a83126f", "3cf5c290"},
        {"add_calc 00000000 43960000 3e4ccccd 40c00000 3a83126f", "43340000"},
        {"add_calc 00000000 c3960000 3e4ccccd 40c00000 3a83126f", "c3340000"},
        {"add_calc 00000000 43960000 3e4ccccd bf800000 3a83126f", "c1f00000"},
        {"add_calc 00000000 43960000 3e4ccccd 7fc00000 3a83126f", "44e10000"},
        {"add_calc 7fc00000 43960000 3e4ccccd 40c00000 3a83126f", "3cf5c290"},
        // step_speed STATE DT BOOST BRAKE: from 0 boosting, -0.0 without a target, the
        // smallest step, the lock, both buttons (brake wins the target).
        {"step_speed 00000000 00000000 0 0 0 0 dt 1 0", "00000000 40c00001 0 0 1 0"},
        {"step_speed 00000000 80000000 0 0 0 0 dt 0 0", "00000000 00000000 0 0 0 0"},
        {"step_speed 00000000 4395fff8 0 0 0 0 dt 1 0", "00000000 43960019 0 0 1 0"},
        {"step_speed 00000000 42c80000 0 1 0 0 dt 1 0", "00000000 42b40000 0 1 0 0"},
        {"step_speed 00000000 42c80000 0 0 0 0 dt 1 1", "00000000 42bc0000 0 0 1 1"},
        // step_gauge STATE MAX RATE DT ACTIONS: 5 actions charge like 2, the snap to
        // +0.0 under the margin, actions 0 only closing the lock, a locked empty
        // gauge, the maximum.
        {"step_gauge 40a00000 00000000 1 0 0 0 42b40000 41f00000 dt 5", "40e00000 00000000 0 0 0 0"},
        {"step_gauge 40a00000 00000000 1 0 0 0 42b40000 41f00000 dt 2", "40e00000 00000000 0 0 0 0"},
        {"step_gauge 3f800347 00000000 0 1 0 0 42b40000 41f00000 dt 0", "00000000 00000000 1 0 0 0"},
        {"step_gauge 40a00000 00000000 1 0 0 0 42b40000 41f00000 dt 0", "40a00000 00000000 1 1 0 0"},
        {"step_gauge 00000000 00000000 1 1 0 0 42b40000 41f00000 dt 0", "00000000 00000000 1 1 0 0"},
        {"step_gauge 42b30000 00000000 1 0 0 0 42b40000 41f00000 dt 1", "42b40000 00000000 0 1 0 0"},
        // perfect STATE S0..S9 COUNT -> RESULT COUNT: the blue-marine's table (count 7
        // against 18.0, count 0 against 45.333344), the arwing's speed, the count's
        // reset, other settings.
        {"perfect 41900000 00000000 0 0 1 0 blue-marine 7", "1 8"},
        {"perfect 418fffff 00000000 0 0 1 0 blue-marine 7", "0 7"},
        {"perfect 42355558 00000000 0 0 1 0 blue-marine 0", "1 1"},
        {"perfect 42355557 00000000 0 0 1 0 blue-marine 0", "0 0"},
        {"perfect 3f800000 44610000 0 0 1 0 arwing 3", "1 4"},
        {"perfect 3f800000 4460ffff 0 0 1 0 arwing 3", "0 3"},
        {"perfect 3f800000 00000000 0 0 0 0 arwing 3", "0 0"},
        {"perfect 3f800000 00000000 0 0 0 0 3f800000 44e10000 44610000 44610000 44610000 43e10000 44160000 42b40000 42700000 41f00000 3", "2 0"},
        {"perfect 3f800000 44610000 0 0 1 0 3f800000 44e10000 44610000 44610000 44610000 43e10000 44160000 42b40000 42700000 41f00000 3", "2 3"},
        {"perfect 3f800000 44610000 0 0 1 0 43870000 44e10000 44610000 44610000 44610000 43e10000 44160000 42b40000 42700000 41f80000 3", "2 3"},
};

TEST(BoostModel, EdgeCasesBitForBit) {
    SKIP_WITHOUT_MODEL_CPU();
    for (const ModelCase& c : kCases) EXPECT_EQ(run_call(expand(c.call)), c.expected) << c.call;
}

TEST(BoostModel, ReferenceAgreesWithTheTable) {
    std::vector<std::string> calls;
    for (const ModelCase& c : kCases) calls.push_back(expand(c.call));
    const std::vector<std::string> results = reference_results(calls);
    ASSERT_EQ(results.size(), std::size(kCases));
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], kCases[i].expected) << kCases[i].call;
}

// Contraction would show here: the model's -59 + dt*1800 rounds the product first.
TEST(BoostModel, NoFusedMultiplyAdd) {
    SKIP_WITHOUT_MODEL_CPU();
    volatile float dt = std::bit_cast<float>(0x3d088889u), rate = 1800.0f, speed = -59.0f;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(std::fmaf(dt, rate, speed)), 0x3f80001au);
    VehicleSettings s = ARWING_SETTINGS;
    s[1] = rate;
    const VehicleStep step = step_vehicle({0.0f, speed, 0, false, false, false}, true, false, dt, s, {});
    EXPECT_EQ(std::bit_cast<std::uint32_t>(step.next.speed), 0x3f800020u);
}

// Calls with values drawn from the edges of the model and from anywhere.
class CallMaker {
public:
    std::string any_call() {
        switch (pick(6)) {
        case 0: return fmt::format("add_calc {} {} {} {} {}", value(), value(), value(), value(), value());
        case 1: return fmt::format("step_speed {} {} {} {}", state(), dt(), flag(), flag());
        case 2: return fmt::format("step_gauge {} {} {} {} {}", state(), value(), value(), dt(), pick(4));
        case 3: {
            std::string call = fmt::format("step_vehicle {} {} {} {} {}", state(), flag(), flag(), dt(), settings());
            for (unsigned hits = pick(3); hits > 0; --hits) call += " " + value();
            return call;
        }
        case 4: return "hit " + value();
        default: return fmt::format("perfect {} {} {}", state(), settings(), pick(6));
        }
    }

private:
    unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(random_); }
    std::string flag() { return pick(2) ? "1" : "0"; }

    std::string value() {
        static constexpr float kEdges[] = {0.0f, -0.0f, 1.0f, 6.0f, 30.0f, 38.0f, 38.00001f, 39.99995f,
                                           40.0f, 90.0f, 300.0f, -300.0f, 900.0f, 0.001f, 0.0001f,
                                           0.2f, 0.1f, 18.0f, 45.333344f, 1e-40f, 3e38f, INFINITY,
                                           -INFINITY, NAN};
        switch (pick(3)) {
        case 0: return raw_bits(kEdges[pick(std::size(kEdges))]);
        case 1: return raw_bits(std::uniform_real_distribution<float>(-1000.0f, 1000.0f)(random_));
        default: return fmt::format("{:08x}", std::uint32_t(random_()));
        }
    }

    std::string dt() { return pick(2) ? "3d088889" : value(); }

    std::string state() {
        return fmt::format("{} {} {} {} {} {}", value(), value(), pick(3), flag(), flag(), flag());
    }

    std::string settings() {
        static const std::string kKnown[] = {
            expand("arwing"), expand("blue-marine")};
        if (pick(3) != 0) return kKnown[pick(2)];
        std::string text = value();
        for (int i = 1; i < 10; ++i) text += " " + value();
        return text;
    }

    std::mt19937 random_{20261214};
};

TEST(BoostModel, AgreesWithTheReferenceOnGeneratedCalls) {
    SKIP_WITHOUT_MODEL_CPU();
    CallMaker maker;
    std::vector<std::string> calls(20000);
    for (std::string& call : calls) call = maker.any_call();
    const std::vector<std::string> expected = reference_results(calls);
    ASSERT_EQ(expected.size(), calls.size());
    int failures = 0;
    for (std::size_t i = 0; i < calls.size() && failures < 20; ++i) {
        const std::string got = run_call(calls[i]);
        if (got == expected[i]) continue;
        ADD_FAILURE() << calls[i] << "\n  model     " << got << "\n  reference " << expected[i];
        ++failures;
    }
}

}  // namespace
}  // namespace vantorel::tools
