// `boost-check` reports on hand-built traces, against golden texts, and the
// command's files, streams and exit codes.
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "run_program.hpp"
#include "scratch_dir.hpp"
#include "tools/boost_check.hpp"
#include "tools/boost_model.hpp"

namespace vantorel::tools {
namespace {

constexpr float kDt = 1.0f / 30.0f;

// --- probe lines as the game writes them ---

struct Vehicle {
    float gauge = 0.0f, speed = 0.0f;
    unsigned state = 1;
    bool lock = false, boosting = false, braking = false;
    bool boost = false, brake = false;  // the buttons of the update
    float dt = kDt;
    VehicleSettings settings = ARWING_SETTINGS;
};

std::string hex(bool flag) { return flag ? "0x1" : "0x0"; }

std::string update(std::string_view probe, std::uint64_t number, const Vehicle& v) {
    std::string line = fmt::format(
        "T1 0x7100001000 p{} {} f32@[[[[x0]+0x18]+0x38]]+0xa0={} f32@[[[[x0]+0x18]+0x38]]+0x9c={} "
        "u8@[[[[x0]+0x18]+0x38]]+0xd3={} u8@[[[[x0]+0x18]+0x38]]+0xd0={} u8@[[[[x0]+0x18]+0x38]]+0xd1={} "
        "u32@[[[[x0]+0x18]+0x38]]+0x4c={:#x} u8@[[[[x0]+0x18]+0x50]]+0x86={} u8@[[[[x0]+0x18]+0x50]]+0x87={}",
        number, probe, v.gauge, v.speed, hex(v.lock), hex(v.boosting), hex(v.braking), v.state,
        hex(v.boost), hex(v.brake));
    const unsigned offsets[] = {0x0, 0x18, 0x30, 0x48, 0x60, 0x78, 0x90, 0xa8, 0xc0, 0xd8};
    for (int i = 0; i < 10; ++i)
        line += fmt::format(" f32@[[[x0]+0x18]+0x30]+{:#x}={}", offsets[i], v.settings[i]);
    return line + fmt::format(" s0={}\n", v.dt);
}

std::string aw(std::uint64_t number, const Vehicle& v) { return update("aw-update", number, v); }

// An update line that lacks its frame time.
std::string without_dt(std::string line) { return line.erase(line.find(" s0=")) + "\n"; }

std::string hit(std::string_view probe, std::uint64_t number, float damage) {
    return fmt::format("T1 0x7100001000 p{} {} s0={}\n", number, probe, damage);
}

std::string lm_tick(std::string_view source, std::uint64_t number, float boost_target = 300.0f) {
    return fmt::format(
        "T2 {} p{} lm-tick f32@[[[x0]+0x18]+0x30]+0x60={} f32@[[[x0]+0x18]+0x30]+0x78=-300 "
        "f32@[[[x0]+0x18]+0x30]+0x90=90 f32@[[[x0]+0x18]+0x30]+0xa8=30\n",
        source, number, boost_target);
}

std::string in_read(std::string_view source, std::uint64_t number, std::uint64_t caller, bool boost,
                    bool brake) {
    return fmt::format("T2 {} p{} in-read x30={:#x} x1=0x5000 u8@[[x1]]+0x86={} u8@[[x1]]+0x87={}\n",
                       source, number, caller, hex(boost), hex(brake));
}

std::string lm_speed(std::string_view source, std::uint64_t number, float current, float target,
                     float written, float game_step, float scale = 0.2f, float max_step = 6.0f) {
    return fmt::format("T2 {0} p{1} lm-bs-in s0={2} s1={3} s2={4} s3={5} s4=0.001\n"
                       "T2 {0} p{1} lm-dt s0={6} s8={7}\n"
                       "T2 {0} p{1} lm-bs-out f32@x3={8}\n",
                       source, number, current, target, scale, max_step, kDt, game_step, written);
}

std::string lm_gauge(std::string_view source, std::uint64_t number, float gauge, bool lock,
                     unsigned state, unsigned actions) {
    return fmt::format(
        "T2 {} p{} lm-gauge f32@[[[[x0]+0x18]+0x68]]+0xa0={} u8@[[[[x0]+0x18]+0x68]]+0xd3={} "
        "u32@[[[[x0]+0x18]+0x68]]+0x4c={:#x} u32@[[x0]+0x18]+0x38={:#x}\n",
        source, number, gauge, hex(lock), state, actions);
}

constexpr std::uint64_t kRead = 0x7109bac300;  // the landmaster's controller read

std::string golden(const std::string& name) {
    std::ifstream in(VANTOREL_SOURCE_DIR "/tests/tools/golden/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void expect_report(const std::string& trace, std::optional<BoostAction> apply,
                   const std::string& golden_name, bool matched) {
    auto report = check_boost_traces(trace, apply);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->text, golden(golden_name));
    EXPECT_EQ(report->matched, matched);
}

// --- the arwing and the blue-marine ---

// A resting arwing stays at rest; boosting from rest gives gauge 2 and speed
// 60.000004 (0x42700001).
const Vehicle kRest{};
const Vehicle kRestBoost{.boost = true};
const Vehicle kBoosted{2.0f, 60.000004f, 0, false, true, false};

TEST(BoostReport, VehiclesWithPausesHitsAndOtherSettings) {
    Vehicle locked_boost = kBoosted;
    locked_boost.lock = true;
    Vehicle blue_marine = kRest;
    blue_marine.settings = BLUE_MARINE_SETTINGS;
    blue_marine.settings[3] = 301.0f;
    Vehicle negative_zero = kRest;
    negative_zero.speed = -0.0f;
    std::string trace =
        hit("aw-hit", 1, 1000.0f) + "T1 0x7100001000 p2 aw-damage\n" + "\n" + "not a probe line\n" +
        aw(10, kRestBoost) +                       // first update: the row, nothing compared
        hit("aw-hit", 11, 39.0f) +                 // dropped: the step is not
        aw(12, kBoosted) +                         // exact
        aw(15, kRestBoost) +                       // a pause; this state is carried on
        hit("aw-hit", 16, 39.0f) + hit("aw-damage", 16, 1000.0f) +
        "T1 0x7100001000 p16 aw-unknown s0=?\n" +
        aw(17, locked_boost) +                     // exact: the hit of 1000 closed the lock
        update("bm-update", 17, blue_marine) +     // other settings: its own row
        hit("bm-damage", 18, 50.0f) +
        update("bm-update", 18, blue_marine) +     // hits at rest change nothing
        aw(18, kRest) +                            // a difference: the lock still holds
        aw(19, negative_zero);                     // -0.0 against the model's +0.0
    expect_report(trace, std::nullopt, "boost_vehicles.txt", false);
}

TEST(BoostReport, PracticeActionsChangeTheCarriedState) {
    // At 900 and boosting the arwing's perfect release fires: with "perfect" the
    // next step starts locked and rests (p2 and not p4 exact); with "infinite" each
    // starts from an empty gauge with the lock open (p4 and not p2 exact).
    Vehicle fast{30.0f, 900.0f, 0, false, true, false, true};
    Vehicle rested_locked{29.0f, 870.0f, 2, true, false, false};
    Vehicle boosted_empty{2.0f, 900.0f, 0, false, true, false};
    Vehicle slowed{0.0f, 870.0f, 1};
    const std::string trace = aw(1, fast) + aw(2, rested_locked) + aw(3, boosted_empty) + aw(4, slowed);
    expect_report(trace, BoostAction::perfect, "boost_apply_perfect.txt", false);
    expect_report(trace, BoostAction::infinite, "boost_apply_infinite.txt", false);
}

TEST(BoostReport, ThirteenDifferencesShowTheFirstTwelve) {
    std::string trace = aw(1, kRest);
    Vehicle wrong = kRest;
    wrong.state = 0;
    for (int n = 2; n <= 14; ++n) trace += aw(n, wrong);
    expect_report(trace, std::nullopt, "boost_thirteen.txt", false);

    auto one = check_boost_traces(aw(1, kRest) + aw(2, wrong), std::nullopt);
    ASSERT_TRUE(one);
    EXPECT_NE(one->text.find("\n  1 difference, the first 1:\n    p2 arwing,"), std::string::npos)
        << one->text;
}

TEST(BoostReport, OneUpdateAndNoProbeLines) {
    expect_report(aw(7, kRest), std::nullopt, "boost_one_update.txt", true);
    auto empty = check_boost_traces("", std::nullopt);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text, "  every frame matches\n");
    EXPECT_TRUE(empty->matched);
}

// --- the landmaster ---

TEST(BoostReport, LandmasterFramesAndEachDifference) {
    std::string trace;
    // p100 on source A: boost from 0 with buttons traced by the second read (the
    // first lies one past the landmaster's range, the third comes too late).
    trace += lm_tick("A", 100) + in_read("A", 100, kRead + 0x19a0, false, true) +
             in_read("A", 100, kRead + 0x199f, true, false) + in_read("A", 100, kRead, false, true) +
             lm_speed("A", 100, 0.0f, 300.0f, 6.0000005f, 180.0f) + lm_gauge("A", 100, 0.0f, false, 0, 1);
    // Skipped: a gauge line of a source without a tick, a tick that the next one drops.
    trace += lm_gauge("C", 100, 5.0f, true, 1, 0) + lm_tick("B", 99) + lm_speed("B", 99, 1, 2, 3, 4);
    // p101 on source B, other settings: the game's step value differs; a hit of 1000
    // closes the lock, so the model's gauge differs from the game's next one.
    trace += lm_tick("B", 101, 299.0f) + lm_speed("B", 101, 6.0000005f, 300.0f, 12.000001f, 1.0f) +
             lm_gauge("B", 101, 1.0f, false, 0, 2) + "T2 B p101 lm-damage s0=1000\nT2 B p101 lm-damage s0=39\n";
    // p102: locked with the boost target: the speed differs and the gating is wrong;
    // the gauge drains under the margin and snaps to +0.0.
    trace += lm_tick("A", 102) + lm_speed("A", 102, 12.000001f, 300.0f, 18.0f, 180.0f) +
             lm_gauge("A", 102, 1.00001f, true, 0, 0);
    // p103: braking traced, but the game counts two actions.
    trace += lm_tick("A", 103) + in_read("A", 103, kRead + 0x10, false, true) +
             lm_speed("A", 103, 18.0f, -300.0f, 12.0f, -180.0f) + lm_gauge("A", 103, 0.0f, false, 1, 2);
    // p104 at rest; p105 has no speed call and ends with -0.0 where the model has +0.0.
    trace += lm_tick("A", 104) + lm_speed("A", 104, 12.0f, 0.0f, 10.8f, -36.0f, 0.1f, 100.0f) +
             lm_gauge("A", 104, 0.0f, false, 1, 0);
    trace += lm_tick("A", 105) + lm_gauge("A", 105, -0.0f, false, 1, 0);
    // A pause, then a frame without its speed values.
    trace += lm_tick("A", 110) + lm_gauge("A", 110, 0.0f, false, 1, 0);
    trace += lm_tick("A", 111) + lm_gauge("A", 111, 0.0f, false, 1, 0);
    expect_report(trace, std::nullopt, "boost_landmaster.txt", false);
    expect_report(trace, BoostAction::perfect, "boost_landmaster.txt", false);
    expect_report(trace, BoostAction::infinite, "boost_landmaster_infinite.txt", false);
}

TEST(BoostReport, OneLandmasterFrame) {
    const std::string trace = lm_tick("A", 5) + lm_gauge("A", 5, 0.0f, false, 0, 0) +
                              "T2 A p5 lm-damage s0=7\n";
    expect_report(trace, std::nullopt, "boost_landmaster_one.txt", true);
}

TEST(BoostReport, VehicleDifferencesComeFirstAndNaNIsNeverExact) {
    // A blue-marine whose fill rate is not a number: model and game agree on NaN,
    // which is still a difference for the vehicles.
    Vehicle nan_rates{.boost = true, .settings = BLUE_MARINE_SETTINGS};
    nan_rates.settings[8] = NAN;
    Vehicle nan_gauge{NAN, 8.333334f, 0, false, true, false};
    const std::string trace = lm_tick("A", 1) + lm_speed("A", 1, 0.0f, 300.0f, 6.0000005f, 1.0f) +
                              lm_gauge("A", 1, 0.0f, false, 0, 1) + lm_tick("A", 2) +
                              lm_gauge("A", 2, 1.0f, false, 0, 0) +
                              update("bm-update", 5, nan_rates) + update("bm-update", 6, nan_gauge);
    auto report = check_boost_traces(trace, std::nullopt);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->text,
              "  blue-marine (other settings) 1 frame, 0 exact; 0 hits, 0 forced a cooldown; 0 pauses; 0 perfect releases\n"
              "  landmaster   1 frame: settings 1, add_calc 0, speed 1, carried 0, gauge 1, gating 1 exact; "
              "inputs traced on 0, 0 actions exact; 0 hits, 0 forced a cooldown; 0 pauses\n"
              "  3 differences, the first 3:\n"
              "    p6 blue-marine (other settings), boost=1 brake=0 hits [] dt=0.033333335: model g=NaN "
              "b=8.333334 lock=0 boosting=1 braking=0 state=0, game g=NaN b=8.333334 lock=0 boosting=1 "
              "braking=0 state=0\n"
              "    p1 landmaster: add_calc[0.0, 300.0, 0.2, 6.0, 0.001] model 180, game 1\n"
              "    p1 landmaster: speed written 6.0000005, read back None next frame\n");
}

// --- what ends the check ---

struct FailureCase {
    std::string name;
    std::string trace;
    std::string message;
};

TEST(BoostReport, AValueThatCannotBeReadEndsTheCheck) {
    const FailureCase cases[] = {
        {"update without s0", without_dt(aw(1234, kRest)), "p1234 aw-update: no value for s0"},
        {"damage after the update", aw(1, kRest) + "T1 x p2 aw-damage s0=?\n",
         "p2 aw-damage: no value for s0"},
        {"bad lock", lm_tick("A", 1) + lm_gauge("A", 1, 0.0f, false, 0, 0).replace(
                                           lm_gauge("A", 1, 0.0f, false, 0, 0).find("d3=0x0"), 6, "d3=0X0"),
         "p1 lm-gauge: u8@[[[[x0]+0x18]+0x68]]+0xd3=0X0 is not hex"},
        {"bad setting", "T2 A p3 lm-tick f32@[[[x0]+0x18]+0x30]+0x60=1e\n",
         "p3 lm-tick: f32@[[[x0]+0x18]+0x30]+0x60=1e is not a float"},
        {"in-read without x30", lm_tick("A", 1) + "T2 A p2 in-read x1=0x5\n",
         "p2 in-read: no value for x30"},
        {"landmaster hit", lm_tick("A", 1) + lm_gauge("A", 1, 0.0f, false, 0, 0) + "T2 A p9 lm-damage\n",
         "p9 lm-damage: no value for s0"},
    };
    for (const FailureCase& c : cases) {
        auto report = check_boost_traces(c.trace, std::nullopt);
        ASSERT_FALSE(report) << c.name;
        EXPECT_EQ(report.error().message, c.message) << c.name;
    }
    // Lines the check skips are never read.
    const std::string skipped = "T1 x p1 bm-damage\nT2 A p2 in-read\nT2 A p3 lm-dt\nT2 A p4 lm-damage\n" +
                                lm_tick("A", 5) + in_read("A", 5, kRead - 1, false, false) +
                                "T2 A p5 in-read x30=0x7109bac2ff\n";
    auto report = check_boost_traces(skipped, std::nullopt);
    ASSERT_TRUE(report) << report.error().message;
}

// --- the command ---

TEST(BoostCheckCommand, FilesInOrderWithTheirExitCodes) {
    testing::ScratchDir dir;
    const auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir / name, std::ios::binary) << text;
        return (dir / name).string();
    };
    Vehicle wrong = kRest;
    wrong.state = 2;
    const std::string plain = write("plain.txt", "no probes here\r\n");
    const std::string differs = write("differs.txt", aw(1, kRest) + aw(2, wrong));
    const std::string broken = write("broken.txt", without_dt(aw(1234, kRest)));
    const std::string latin1 = write("latin1.txt", "caf\xe9\n");
    const std::string missing = (dir / "missing.txt").string();

    const auto run = [](std::vector<std::string> args) {
        args.insert(args.begin(), {testing::tools_binary(), "boost-check"});
        return testing::run_program(args);
    };
    auto ok = run({plain});
    EXPECT_EQ(ok.exit_code, 0);
    EXPECT_EQ(ok.out, plain + "\n  every frame matches\n");
    EXPECT_EQ(ok.err, "");

    auto different = run({differs, plain, "--apply", "perfect"});
    EXPECT_EQ(different.exit_code, 1);
    EXPECT_EQ(different.out, differs + "\n" + check_boost_traces(aw(1, kRest) + aw(2, wrong), BoostAction::perfect)->text +
                                 plain + "\n  every frame matches\n");

    auto failed = run({plain, broken, differs});
    EXPECT_EQ(failed.exit_code, 2);
    EXPECT_EQ(failed.out, plain + "\n  every frame matches\n" + broken + "\n");
    EXPECT_EQ(failed.err, "error: p1234 aw-update: no value for s0\n");

    auto not_text = run({latin1, plain});
    EXPECT_EQ(not_text.exit_code, 2);
    EXPECT_EQ(not_text.out, latin1 + "\n");
    EXPECT_EQ(not_text.err, "error: stream did not contain valid UTF-8\n");

    auto absent = run({missing});
    EXPECT_EQ(absent.exit_code, 2);
    EXPECT_EQ(absent.out, missing + "\n");
    EXPECT_EQ(absent.err, "error: No such file or directory (os error 2)\n");

    auto folder = run({dir.path().string()});
    EXPECT_EQ(folder.exit_code, 2);
    EXPECT_EQ(folder.err, "error: Is a directory (os error 21)\n");
}

}  // namespace
}  // namespace vantorel::tools
