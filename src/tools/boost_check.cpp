// The arwing and the blue-marine are checked while the lines are read: each update
// line is compared with the model's step from the vehicle's previous update. The
// landmaster's ticks are gathered per source word into frames and checked after the
// last line, each frame against the next.
#include "tools/boost_check.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/output.hpp"
#include "common/text.hpp"
#include "common/try.hpp"
#include "tools/boost_model.hpp"
#include "tools/boost_trace.hpp"
#include "tools/handlers.hpp"

namespace vantorel::tools {
namespace {

namespace names = trace_names;

// Two update lines further apart than this have a pause between them.
constexpr std::uint64_t kMostFramesApart = 2;
// The return addresses of the landmaster's controller read.
constexpr std::uint64_t kLandmasterReadFirst = 0x7109bac300;
// The range is inclusive at both ends, as `take_read` tests it, so it covers 0x19A0 addresses.
constexpr std::uint64_t kLandmasterReadLast = kLandmasterReadFirst + 0x199f;
// Differences printed under the report.
constexpr std::size_t kShownDifferences = 12;

// Bit patterns are compared, so 0.0f and -0.0f differ, and a NaN equals only a NaN with the same
// bits.
bool same_bits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

bool paused(std::uint64_t before, std::uint64_t after) {
    return after > before && after - before > kMostFramesApart;
}

std::string count_text(std::uint64_t count, std::string_view word) {
    // Gives "1 frame" but "0 frames" and "3 frames".
    return fmt::format("{} {}{}", count, word, count == 1 ? "" : "s");
}

std::string list_text(const std::vector<float>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) text += ", ";
        text += debug_float_text(values[i]);
    }
    return text + "]";
}

std::string state_text(const BoostState& s) {
    return fmt::format("g={} b={} lock={} boosting={} braking={} state={}", float_text(s.gauge),
                       float_text(s.speed), int(s.lock), int(s.boosting), int(s.braking), s.state);
}

std::string optional_text(const std::optional<float>& value) {
    return value ? fmt::format("Some({})", debug_float_text(*value)) : "None";
}

// Every difference is counted; the texts of the first few are kept.
struct Differences {
    std::uint64_t count = 0;
    std::vector<std::string> shown;

    // `make_text` runs only while fewer than kShownDifferences texts are kept, so later
    // differences are counted without being formatted.
    template <class MakeText>
    void add(MakeText make_text) {
        if (shown.size() < kShownDifferences) shown.push_back(make_text());
        ++count;
    }
};

// --- the arwing and the blue-marine ---

struct VehicleUpdate {
    BoostState game;
    bool boost_input = false;
    bool brake_input = false;
    VehicleSettings settings{};
    float dt = 0.0f;
};

// Any field that fails to read makes the whole update fail, and `TRY` passes that error up to the
// caller, ending the check.
Result<VehicleUpdate> read_vehicle_update(const TraceLine& line) {
    VehicleUpdate u;
    TRY(gauge, read_trace_float(line, names::kVehicleGauge));
    TRY(speed, read_trace_float(line, names::kVehicleSpeed));
    TRY(lock, trace_flag(line, names::kVehicleLock));
    TRY(boosting, trace_flag(line, names::kVehicleBoosting));
    TRY(braking, trace_flag(line, names::kVehicleBraking));
    TRY(state, trace_u32(line, names::kVehicleState));
    TRY(boost, trace_flag(line, names::kVehicleBoostButton));
    TRY(brake, trace_flag(line, names::kVehicleBrakeButton));
    // Aggregate order is gauge, speed, state, lock, boosting, braking, matching the initialisers
    // in `read_frame`.
    u.game = {gauge, speed, state, lock, boosting, braking};
    u.boost_input = boost;
    u.brake_input = brake;
    for (std::size_t i = 0; i < u.settings.size(); ++i) {
        TRY(setting, trace_float(line, kSettingOffsets[i]));
        u.settings[i] = setting;
    }
    TRY(dt, read_trace_float(line, names::kFloatRegisters[0]));
    u.dt = dt;
    return u;
}

// Per-vehicle progress. `carried`, the buttons, `dt` and `hits` belong to the previous update and
// feed the next model step. `carried` is empty until the vehicle's first update, and `last` holds
// that update's line number.
struct VehicleRow {
    TraceProbe probe;
    std::string label;
    VehicleSettings settings{};
    std::optional<BoostState> carried;
    std::uint64_t last = 0;
    bool boost_input = false;
    bool brake_input = false;
    float dt = 0.0f;
    std::vector<float> hits;
    std::uint64_t frames = 0, exact = 0, hits_total = 0, forced = 0, pauses = 0, releases = 0,
                  perfect_releases = 0;
};

struct VehicleKind {
    TraceProbe probe;
    std::string_view label;
    const VehicleSettings& known;
};

constexpr VehicleKind kVehicles[] = {
    {TraceProbe::aw_update, "arwing", ARWING_SETTINGS},
    {TraceProbe::bm_update, "blue-marine", BLUE_MARINE_SETTINGS},
};

// Whether the settings equal a known set, as numbers.
bool equal_settings(const VehicleSettings& a, const VehicleSettings& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Written as `!(a == b)`, so a NaN setting never equals anything, while 0.0 and -0.0 count
        // as equal.
        if (!(a[i] == b[i])) return false;
    }
    return true;
}

VehicleRow new_row(TraceProbe probe, const VehicleSettings& settings) {
    VehicleRow row;
    row.probe = probe;
    for (const VehicleKind& kind : kVehicles) {
        if (kind.probe != probe) continue;
        row.label = kind.label;
        // The label follows the settings given here, which `take_update` takes from the vehicle's
        // first update only.
        if (!equal_settings(settings, kind.known)) row.label += " (other settings)";
    }
    row.settings = settings;
    return row;
}

// `==` rejects NaN and `same_bits` rejects a sign-of-zero mismatch, so only identical non-NaN
// floats pass.
bool exact_frame(const BoostState& model, const BoostState& game) {
    return model.gauge == game.gauge && same_bits(model.gauge, game.gauge) &&
           model.speed == game.speed && same_bits(model.speed, game.speed) &&
           model.lock == game.lock && model.boosting == game.boosting &&
           model.braking == game.braking && model.state == game.state;
}

void compare_step(VehicleRow& row, const VehicleUpdate& u, std::uint64_t number,
                  Differences& differences) {
    // The step starts from the previous update's carried state, buttons, dt and the hits gathered
    // since then, and its result is compared with this update's game state.
    const VehicleStep step =
        step_vehicle(*row.carried, row.boost_input, row.brake_input, row.dt, row.settings, row.hits);
    ++row.frames;
    row.hits_total += row.hits.size();
    // A forced cooldown is counted whenever a hit forced it and the step did not report `full`.
    if (step.hit_forced && !step.full) ++row.forced;
    if (exact_frame(step.next, u.game)) {
        ++row.exact;
        return;
    }
    differences.add([&] {
        return fmt::format("p{} {}, boost={} brake={} hits {} dt={}: model {}, game {}", number,
                           row.label, int(row.boost_input), int(row.brake_input),
                           list_text(row.hits), float_text(row.dt), state_text(step.next),
                           state_text(u.game));
    });
}

// The state the next step starts from: the game's, with the practice action's writes.
BoostState carried_state(VehicleRow& row, const VehicleUpdate& u,
                         std::optional<BoostAction> apply) {
    BoostState state = u.game;
    // Each practice action's writes are put into the carried state, so that the next model step
    // starts from the state the game was given.
    if (apply == BoostAction::infinite) {
        state.gauge = 0.0f;
        state.lock = false;
    } else if (apply == BoostAction::perfect &&
               perfect_release(u.game, u.settings, row.releases) == 1) {
        state.lock = true;
        ++row.perfect_releases;
    }
    return state;
}

// --- the landmaster ---

struct SpeedCall {
    float current, target, scale, max_step, min_step;
};

struct LandmasterTick {
    std::optional<SpeedCall> speed_call;
    std::optional<float> speed_written;
    std::uint64_t number = 0;
    // Filled only by an lm_dt probe; the step value is float register 8.
    std::optional<std::pair<float, float>> timing;  // dt, the game's step value
    std::optional<std::pair<bool, bool>> buttons;   // boost, brake
    bool known_settings = false;
};

// `hits` stays empty when the frame is made and is filled afterwards by lm_damage lines.
struct LandmasterFrame {
    LandmasterTick tick;
    std::vector<float> hits;
    std::uint32_t actions = 0;
    BoostState game;
};

struct LandmasterCounts {
    std::uint64_t frames = 0, known = 0, add_calc_exact = 0, speed_exact = 0, carried_exact = 0,
                  gauge_exact = 0, gating_exact = 0, traced = 0, actions_exact = 0,
                  hits_total = 0, forced = 0, pauses = 0;
};

constexpr std::uint32_t kTankSettingOffsets[] = {0x60, 0x78, 0x90, 0xa8};
constexpr float kTankKnownSettings[] = {kLandmasterBoostTarget, kLandmasterBrakeTarget,
                                        kLandmasterGaugeMaximum, kLandmasterGaugeRate};

Result<bool> read_known_settings(const TraceLine& line) {
    bool known = true;
    // The known values pair with the offsets by index. Every offset is read even after a mismatch,
    // so a bad field still fails the line.
    for (std::size_t i = 0; i < std::size(kTankSettingOffsets); ++i) {
        TRY(value, trace_float(line, kTankSettingOffsets[i]));
        known = known && value == kTankKnownSettings[i];
    }
    return known;
}

Result<SpeedCall> read_speed_call(const TraceLine& line) {
    std::array<float, 5> v{};
    for (std::size_t i = 0; i < v.size(); ++i) {
        // These are add_calc's five arguments, in float registers 0 to 4, in `SpeedCall` order.
        TRY(value, read_trace_float(line, names::kFloatRegisters[i]));
        v[i] = value;
    }
    return SpeedCall{v[0], v[1], v[2], v[3], v[4]};
}

Result<LandmasterFrame> read_frame(const TraceLine& line, LandmasterTick tick) {
    TRY(gauge, read_trace_float(line, names::kTankGauge));
    TRY(lock, trace_flag(line, names::kTankLock));
    TRY(state, trace_u32(line, names::kTankState));
    TRY(actions, trace_u32(line, names::kTankActions));
    // A frame carries no speed, so speed is 0 and boosting and braking are false; the speed checks
    // use the tick's `speed_call` instead.
    return LandmasterFrame{std::move(tick), {}, actions, {gauge, 0.0f, state, lock, false, false}};
}

// One pair of neighbouring frames: the model's step from A compared with B.
void check_frame_pair(const LandmasterFrame& a, const LandmasterFrame& b,
                      std::optional<BoostAction> apply, LandmasterCounts& c,
                      Differences& differences) {
    // A paused pair is counted but checked for nothing.
    if (paused(a.tick.number, b.tick.number)) {
        ++c.pauses;
        return;
    }
    // A tick missing any of the three values is skipped entirely, and is not counted in `frames`.
    if (!a.tick.speed_call || !a.tick.speed_written || !a.tick.timing) return;
    const SpeedCall& call = *a.tick.speed_call;
    const float written = *a.tick.speed_written;
    const float dt = a.tick.timing->first, game_step = a.tick.timing->second;
    if (a.tick.known_settings) ++c.known;
    const std::string label = fmt::format("p{} landmaster", a.tick.number);

    const float r = add_calc(call.current, call.target, call.scale, call.max_step, call.min_step);
    if (same_bits(r, game_step)) {
        ++c.add_calc_exact;
    } else {
        differences.add([&] {
            return fmt::format("{}: add_calc{} model {}, game {}", label,
                               list_text({call.current, call.target, call.scale, call.max_step,
                                          call.min_step}),
                               float_text(r), float_text(game_step));
        });
    }

    // Untraced buttons are inferred from the target the game chose.
    const std::pair<bool, bool> buttons = a.tick.buttons.value_or(
        std::pair{call.target == kLandmasterBoostTarget, call.target == kLandmasterBrakeTarget});
    const bool boost = buttons.first, brake = buttons.second;
    BoostState m{0.0f, call.current, 0, a.game.lock, false, false};
    step_speed(m, kLandmasterBoostTarget, kLandmasterBrakeTarget, dt, boost, brake);
    if (same_bits(m.speed, written)) {
        ++c.speed_exact;
    } else {
        differences.add([&] {
            return fmt::format("{}: speed from {} (boost={} brake={} lock={}): model {}, game {} toward {}",
                               label, float_text(call.current), int(boost), int(brake),
                               int(a.game.lock), float_text(m.speed), float_text(written),
                               float_text(call.target));
        });
    }

    // The model's action count is 0, 1 or 2: one for boosting and one for braking.
    const std::uint32_t model_actions = std::uint32_t(m.boosting) + std::uint32_t(m.braking);
    if (a.tick.buttons) {
        ++c.traced;
        if (a.actions == model_actions) {
            ++c.actions_exact;
        } else {
            differences.add([&] {
                return fmt::format("{}: actions from boost={} brake={} lock={}: model {}, game {}",
                                   label, int(boost), int(brake), int(a.game.lock), model_actions,
                                   a.actions);
            });
        }
    }

    // The written speed must come back as `current` in B's speed call; when B has no speed call,
    // the pair counts as a difference and shows "None".
    if (b.tick.speed_call && same_bits(b.tick.speed_call->current, written)) {
        ++c.carried_exact;
    } else {
        differences.add([&] {
            const std::optional<float> read_back =
                b.tick.speed_call ? std::optional(b.tick.speed_call->current) : std::nullopt;
            return fmt::format("{}: speed written {}, read back {} next frame", label,
                               float_text(written), optional_text(read_back));
        });
    }

    BoostState g = a.game;
    g.boosting = m.boosting;
    g.braking = m.braking;
    // The gauge steps with the game's traced action count, not with the model's.
    step_gauge(g, kLandmasterGaugeMaximum, kLandmasterGaugeRate, dt, a.actions);
    const bool lock_before_hits = g.lock;
    // Hits can force the lock only while the model is boosting or braking, and `forced` counts
    // only locks that `step_gauge` had not already set.
    if (m.boosting || m.braking) {
        bool hit_forced = false;
        for (float hit : a.hits) {
            if (!hit_forces_cooldown(hit)) continue;
            g.lock = true;
            hit_forced = true;
        }
        if (hit_forced && !lock_before_hits) ++c.forced;
    }
    // This mirrors the infinite action in `carried_state`.
    if (apply == BoostAction::infinite) {
        g.gauge = 0.0f;
        g.lock = false;
    }
    // Speed is left out here because the speed checks above already covered it.
    if (same_bits(g.gauge, b.game.gauge) && g.lock == b.game.lock && g.state == b.game.state) {
        ++c.gauge_exact;
    } else {
        differences.add([&] {
            return fmt::format("{}, actions={}, hits {}, dt={}: gauge from {}: model {}, game {}",
                               label, a.actions, list_text(a.hits), float_text(dt),
                               state_text(a.game), state_text(g), state_text(b.game));
        });
    }

    // When locked, the target must be 0 and there must be no actions; when unlocked, the target
    // must be 0 or there must be some action. For example, unlocked with target 0.5 and actions 0
    // is a difference.
    const bool gated = a.game.lock ? call.target == 0.0f && a.actions == 0
                                   : call.target == 0.0f || a.actions != 0;
    if (gated) {
        ++c.gating_exact;
    } else {
        differences.add([&] {
            return fmt::format("{}: lock={} target={} actions={}", label, int(a.game.lock),
                               float_text(call.target), a.actions);
        });
    }
    // Frames and hits are counted only for pairs that reached every check.
    ++c.frames;
    c.hits_total += a.hits.size();
}

// --- one file ---

class TraceCheck {
public:
    explicit TraceCheck(std::optional<BoostAction> apply) : apply_(apply) {}

    Result<void> take(const TraceLine& line, TraceProbe probe) {
        switch (probe) {
        case TraceProbe::aw_update:
        // Arwing hits and damage both go to the arwing row; blue-marine damage goes to the
        // blue-marine row.
        case TraceProbe::bm_update: return take_update(line, probe);
        case TraceProbe::aw_hit:
        case TraceProbe::aw_damage: return take_hit(line, TraceProbe::aw_update);
        case TraceProbe::bm_damage: return take_hit(line, TraceProbe::bm_update);
        case TraceProbe::lm_tick: return take_tick(line);
        case TraceProbe::in_read: return take_read(line);
        case TraceProbe::lm_bs_in:
        case TraceProbe::lm_bs_out:
        case TraceProbe::lm_dt: return take_tick_value(line, probe);
        case TraceProbe::lm_gauge: return take_gauge(line);
        case TraceProbe::lm_damage: return take_tank_hit(line);
        }
        // Covers probe values the switch does not list.
        return {};
    }

    BoostReport report() {
        LandmasterCounts c;
        // Frames pair in trace order: n frames give n - 1 pairs, and the last frame only ever
        // serves as B.
        for (std::size_t i = 1; i < frames_.size(); ++i)
            check_frame_pair(frames_[i - 1], frames_[i], apply_, c, differences_);
        std::string text;
        for (const VehicleRow& r : rows_) {
            text += fmt::format("  {:12} {}, {} exact; {}, {} forced a cooldown; {}; {}\n", r.label,
                                count_text(r.frames, "frame"), r.exact,
                                count_text(r.hits_total, "hit"), r.forced,
                                count_text(r.pauses, "pause"),
                                count_text(r.perfect_releases, "perfect release"));
        }
        // The landmaster line appears only when some frame was read.
        if (!frames_.empty()) {
            text += fmt::format(
                "  landmaster   {}: settings {}, add_calc {}, speed {}, carried {}, gauge {}, "
                "gating {} exact; inputs traced on {}, {} exact; {}, {} forced a cooldown; {}\n",
                count_text(c.frames, "frame"), c.known, c.add_calc_exact, c.speed_exact,
                c.carried_exact, c.gauge_exact, c.gating_exact, c.traced,
                count_text(c.actions_exact, "action"), count_text(c.hits_total, "hit"), c.forced,
                count_text(c.pauses, "pause"));
        }
        if (differences_.count == 0) {
            text += "  every frame matches\n";
        } else {
            text += fmt::format("  {}, the first {}:\n", count_text(differences_.count, "difference"),
                                differences_.shown.size());
            for (const std::string& difference : differences_.shown)
                text += fmt::format("    {}\n", difference);
        }
        // The report matches only when neither the vehicles nor the landmaster had any difference.
        return BoostReport{std::move(text), differences_.count == 0};
    }

private:
    VehicleRow* row_of(TraceProbe probe) {
        for (VehicleRow& row : rows_) {
            if (row.probe == probe) return &row;
        }
        return nullptr;
    }

    Result<void> take_update(const TraceLine& line, TraceProbe probe) {
        TRY(u, read_vehicle_update(line));
        VehicleRow* row = row_of(probe);
        // A vehicle's row is made at its first update, and its settings from that line stay in use
        // for every later step.
        if (!row) row = &rows_.emplace_back(new_row(probe, u.settings));
        // The first update has no carried state to step from, so it is never compared.
        if (row->carried) {
            // After a pause, the step is skipped, but the carried state below is still refreshed,
            // so the next update compares again.
            if (paused(row->last, line.number)) ++row->pauses;
            else compare_step(*row, u, line.number, differences_);
        }
        row->carried = carried_state(*row, u, apply_);
        row->last = line.number;
        row->boost_input = u.boost_input;
        row->brake_input = u.brake_input;
        row->dt = u.dt;
        // Cleared so that `hits` holds only the hits seen until the next update.
        row->hits.clear();
        return {};
    }

    Result<void> take_hit(const TraceLine& line, TraceProbe update) {
        VehicleRow* row = row_of(update);
        // Hits that arrive before the vehicle's first update are dropped.
        if (!row) return {};
        TRY(damage, read_trace_float(line, names::kFloatRegisters[0]));
        row->hits.push_back(damage);
        return {};
    }

    Result<void> take_tick(const TraceLine& line) {
        TRY(known, read_known_settings(line));
        // A new tick replaces any tick from the same source that no lm_gauge has closed.
        ticks_[line.source] = LandmasterTick{{}, {}, line.number, {}, {}, known};
        return {};
    }

    LandmasterTick* tick_of(const TraceLine& line) {
        auto found = ticks_.find(line.source);
        return found == ticks_.end() ? nullptr : &found->second;
    }

    Result<void> take_read(const TraceLine& line) {
        LandmasterTick* tick = tick_of(line);
        // Only the first read from the landmaster's caller range counts for each tick.
        if (!tick || tick->buttons) return {};
        TRY(caller, trace_hex(line, names::kReturnAddress));
        if (caller < kLandmasterReadFirst || caller > kLandmasterReadLast) return {};
        TRY(boost, trace_flag(line, names::kReadBoostButton));
        TRY(brake, trace_flag(line, names::kReadBrakeButton));
        tick->buttons = std::pair{boost, brake};
        return {};
    }

    Result<void> take_tick_value(const TraceLine& line, TraceProbe probe) {
        LandmasterTick* tick = tick_of(line);
        if (!tick) return {};
        if (probe == TraceProbe::lm_bs_in) {
            TRY(call, read_speed_call(line));
            tick->speed_call = call;
        } else if (probe == TraceProbe::lm_bs_out) {
            TRY(written, read_trace_float(line, names::kSpeedWritten));
            tick->speed_written = written;
        } else {
            TRY(dt, read_trace_float(line, names::kFloatRegisters[0]));
            TRY(step, read_trace_float(line, names::kFloatRegisters[8]));
            tick->timing = std::pair{dt, step};
        }
        return {};
    }

    Result<void> take_gauge(const TraceLine& line) {
        auto found = ticks_.find(line.source);
        if (found == ticks_.end()) return {};
        // The tick leaves the map, so later values from that source are dropped until the next
        // lm_tick.
        LandmasterTick tick = std::move(found->second);
        ticks_.erase(found);
        TRY(frame, read_frame(line, std::move(tick)));
        frames_.push_back(std::move(frame));
        return {};
    }

    Result<void> take_tank_hit(const TraceLine& line) {
        // Damage joins the latest frame from any source; damage seen before the first frame is
        // dropped.
        if (frames_.empty()) return {};
        TRY(damage, read_trace_float(line, names::kFloatRegisters[0]));
        frames_.back().hits.push_back(damage);
        return {};
    }

    std::optional<BoostAction> apply_;
    std::vector<VehicleRow> rows_;
    // Open ticks, keyed by source, each waiting for its lm_gauge line.
    std::unordered_map<std::string_view, LandmasterTick> ticks_;
    std::vector<LandmasterFrame> frames_;
    Differences differences_;
};

}  // namespace

Result<BoostReport> check_boost_traces(std::string_view text, std::optional<BoostAction> apply) {
    TraceCheck check(apply);
    for (std::string_view text_line : text_lines(text)) {
        const std::optional<TraceLine> line = parse_trace_line(text_line);
        // Lines that fail to parse and unknown probe names are skipped, but a probe line that
        // fails to read ends the whole check.
        if (!line) continue;
        const std::optional<TraceProbe> probe = probe_of(line->name);
        if (!probe) continue;
        if (auto taken = check.take(*line, *probe); !taken) return tl::unexpected(taken.error());
    }
    return check.report();
}

Outcome run_boost_check(const BoostCheck& args) {
    bool matched = true;
    // Each file is checked on its own, but a read or check error in one file returns at once and
    // skips the rest.
    for (const Path& path : args.traces) {
        print_out("{}\n", path.string());
        TRY(text, read_text_file(path));
        TRY(report, check_boost_traces(text, args.apply));
        write_or_die(stdout, report.text);
        // The result is true only when every file matched.
        matched = matched && report.matched;
    }
    return matched;
}

}  // namespace vantorel::tools
