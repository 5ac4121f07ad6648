// Every expression here is single precision and is evaluated as written: one
// rounding per operation, in the order of the game's code. Clamps are the literal
// comparisons (never std::min, std::max or std::clamp), so that not-a-number bounds
// and values give what the comparisons give.
#include "tools/boost_model.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace vantorel::tools {
namespace {

// step_speed uses the active scale and limit while boosting or braking, and the rest pair
// otherwise.
constexpr float kActiveScale = 0.2f;    // 0x3e4ccccd
constexpr float kRestScale = 0.1f;      // 0x3dcccccd
constexpr float kActiveLimit = 6.0f;
constexpr float kRestLimit = 100.0f;
// In step_speed, a scaled difference smaller than this is replaced by the fixed kSmallStep, which
// is not multiplied by kFramesPerSecond.
constexpr float kSmallestStep = 0.001f;        // 0x3a83126f
constexpr float kSmallStep = 0.030000001f;     // 0x3cf5c290
// Turns a per-update step into a per-second rate, which step_speed then multiplies by dt.
constexpr float kFramesPerSecond = 30.0f;
constexpr float kHitLimit = 40.0f;
constexpr float kHitNear = 38.0f;
// about() treats a damage as equal to a value when their difference is within this absolute
// margin, or within the relative margin times the damage's magnitude.
constexpr float kAbsoluteMargin = 0.00011920928955078125f;  // 0x38fa0000
constexpr float kRelativeMargin = 4.76837158203125e-07f;    // 0x35000000
constexpr float kArwingReleaseSpeed = 900.0f;
constexpr float kSettingsMarker = 270.0f;

// The gauge the blue-marine needs for its first, second, third and later releases.
constexpr float kReleaseGauge[] = {
    std::bit_cast<float>(0x42355558u),  // 45.333344
    std::bit_cast<float>(0x41effffau),  // 29.999989
    std::bit_cast<float>(0x41b55553u),  // 22.666662
    std::bit_cast<float>(0x41900000u),  // 18
};

// Whether s1 to s9 are those of a known set (s0 is the settings' marker).
bool same_rates(const VehicleSettings& settings, const VehicleSettings& known) {
    // Only s1 to s9 are compared, so a set with any s0 can match. perfect_release checks s0
    // against kSettingsMarker on its own.
    return std::equal(settings.begin() + 1, settings.end(), known.begin() + 1);
}

bool about(float damage, float value) {
    const float difference = std::fabs(damage + -value);
    return difference <= kAbsoluteMargin || difference <= std::fabs(damage) * kRelativeMargin;
}

// Fills the gauge by s8 per second. Going past s7 clamps the gauge to s7 and sets the lock.
// Example with the arwing (s7 90, s8 60) and dt 1/30: a gauge of 89 becomes 91, so it ends at 90
// and locked.
void step_active(const BoostState& p, BoostState& n, bool& full, float dt,
                 const VehicleSettings& s) {
    n.state = 0;
    n.gauge = p.gauge + s[8] * dt;
    full = n.gauge > s[7];
    if (full) {
        n.gauge = s[7];
        n.lock = true;
    }
}

// Accelerates by s1 per second, capped at s3. A not-a-number s3 leaves the speed uncapped, while a
// not-a-number x fails x < s3 and gives s3.
float boosted_speed(float speed, float dt, const VehicleSettings& s) {
    const float x = speed + dt * s[1];
    if (std::isnan(s[3])) return x;
    return x < s[3] ? x : s[3];
}

// Slows by s4 per second, down to the floor -s6. Example with the blue-marine at speed 0 and dt
// 1/30: the speed becomes about -4.17, which is above -300, so it is kept.
float braked_speed(float speed, float dt, const VehicleSettings& s) {
    const float x = speed - dt * s[4];
    const float floor = -s[6];
    if (std::isnan(floor)) return x;
    return x > floor ? x : floor;
}

// Brings the speed toward zero without crossing it: a positive speed loses s2 per second and a
// negative one gains s5 per second. A speed of zero or not-a-number is returned unchanged.
float resting_speed(float speed, float dt, const VehicleSettings& s) {
    if (speed > 0.0f) {
        const float x = speed - dt * s[2];
        return x > 0.0f ? x : 0.0f;
    }
    if (speed < 0.0f) {
        const float x = speed + dt * s[5];
        return x < 0.0f ? x : 0.0f;
    }
    return speed;
}

// The scaled step clamped to [-limit, limit], in that order of comparisons.
float clamp_step(float d, float limit) {
    // The lower bound is tested first. A not-a-number d fails both comparisons, so it comes back
    // as not-a-number.
    const float x = -limit > d ? -limit : d;
    return limit < x ? limit : x;
}

}  // namespace

VehicleStep step_vehicle(const BoostState& previous, bool boost_input, bool brake_input,
                         float dt, const VehicleSettings& settings, std::span<const float> hits) {
    const BoostState& p = previous;
    VehicleStep step{previous};
    BoostState& n = step.next;
    // Boost takes priority over brake, and a set lock refuses both buttons. So state 2 at rest
    // means a press that the lock refused.
    const bool boosting = boost_input && !p.lock;
    const bool braking = brake_input && !boosting && !p.lock;
    if (boosting || braking) {
        step_active(p, n, step.full, dt, settings);
        n.speed = boosting ? boosted_speed(p.speed, dt, settings)
                           : braked_speed(p.speed, dt, settings);
    } else {
        n.state = boost_input || brake_input ? 2 : 1;
        // At rest the gauge drains by s9 per second, and the lock stays set while any gauge
        // remains. Example: arwing gauge 0.5, dt 1/30 and s9 30 give -0.5, so the gauge becomes 0
        // and the lock opens.
        const float g = p.gauge - settings[9] * dt;
        n.lock = g > 0.0f;
        n.gauge = n.lock ? g : 0.0f;
        step.full = n.lock;
        n.speed = resting_speed(p.speed, dt, settings);
    }
    n.boosting = boosting;
    n.braking = braking;
    // Hits count only on updates that boost or brake. A qualifying hit sets the lock after this
    // update's gauge and speed are computed, so it takes effect on the next update.
    if (boosting || braking) {
        for (float hit : hits) {
            if (!hit_forces_cooldown(hit)) continue;
            n.lock = true;
            step.hit_forced = true;
        }
    }
    return step;
}

bool hit_forces_cooldown(float damage) {
    return damage > kHitLimit || about(damage, kHitLimit) || about(damage, kHitNear);
}

// While boosting with the lock open, returns 1 when the release conditions hold and adds that
// result to count. Otherwise count is reset when the vehicle is not boosting and its speed is 0 or
// below; this happens even for unknown settings.
int perfect_release(const BoostState& g, const VehicleSettings& s, std::uint64_t& count) {
    const bool arwing = same_rates(s, ARWING_SETTINGS);
    const bool blue_marine = same_rates(s, BLUE_MARINE_SETTINGS);
    if (g.boosting && !g.lock) {
        if (s[0] != kSettingsMarker) return 2;
        int result;
        if (arwing) {
            result = g.gauge > 0.0f && g.speed >= kArwingReleaseSpeed ? 1 : 0;
        } else if (blue_marine) {
            // Counts of 3 or more all use the last entry; for example, the third release (count 2)
            // needs 22.666662.
            const float needed = kReleaseGauge[std::min<std::uint64_t>(count, 3)];
            result = g.gauge > 0.0f && g.gauge >= needed ? 1 : 0;
        } else {
            return 2;
        }
        count += std::uint64_t(result);
        return result;
    }
    if (!g.boosting && g.speed <= 0.0f) count = 0;
    if (s[0] != kSettingsMarker) return 2;
    return arwing || blue_marine ? 0 : 2;
}

float add_calc(float current, float target, float scale, float max_step, float min_step) {
    // A not-a-number current or target skips this test and gives min_step per second. So do scaled
    // differences smaller than min_step in size; the result is always positive for a positive
    // min_step, whatever the direction. Example: current 0, target 300 and scale 0.2 give d 60,
    // clamped to max_step 6, which returns 180.
    if (current == target) return 0.0f;
    const float d = scale * (target - current);
    if (std::fabs(d) < min_step || std::isnan(d) || std::isnan(min_step))
        return min_step * kFramesPerSecond;
    return clamp_step(d, max_step) * kFramesPerSecond;
}

void step_speed(BoostState& m, float boost_target, float brake_target, float dt, bool boost,
                bool brake) {
    const bool free = !m.lock;
    m.boosting = boost && free;
    m.braking = brake && free;
    float target = 0.0f, scale = kRestScale, limit = kRestLimit;
    // Braking is tested first, so with both buttons free the brake target is used even though
    // boosting is also set, unlike step_vehicle. Example: speed 0, boost target 300 and dt 1/30
    // give a step of 180 per second, so the new speed is 6.
    if (m.braking) {
        target = brake_target, scale = kActiveScale, limit = kActiveLimit;
    } else if (m.boosting) {
        target = boost_target, scale = kActiveScale, limit = kActiveLimit;
    }
    const float v = m.speed;
    float step = 0.0f;
    if (v != target) {
        const float d = scale * (target - v);
        // A not-a-number d fails this comparison and also takes kSmallStep.
        step = std::fabs(d) >= kSmallestStep ? clamp_step(d, limit) * kFramesPerSecond
                                             : kSmallStep;
    }
    m.speed = v + dt * step;
}

void step_gauge(BoostState& g, float maximum, float rate, float dt, std::uint32_t actions) {
    if (g.lock) {
        // A locked gauge of 0 or not-a-number is left as it is, lock included.
        if (!(g.gauge > 0.0f)) return;
        const float x = g.gauge - dt * rate;
        g.gauge = x;
        g.state = 1;
        // The lock opens once the drained gauge goes below zero or lands within the absolute
        // margin of it.
        if (0.0f > x || std::fabs(x) <= kAbsoluteMargin) {
            g.gauge = 0.0f;
            g.lock = false;
        }
        return;
    }
    if (actions == 0) {
        // With no actions, a positive gauge becomes locked without changing its value.
        if (g.gauge > 0.0f) g.lock = true;
        return;
    }
    // Actions beyond two fill no faster. Example: 3 actions, rate 30 and dt 1/30 give a = 2, so
    // the gauge rises by 2.
    const float a = float(std::min<std::uint32_t>(actions, 2));
    const float x = g.gauge + dt * (a * rate);
    g.gauge = x;
    g.state = 0;
    if (x > maximum) {
        g.gauge = maximum;
        g.lock = true;
    }
}

}  // namespace vantorel::tools
