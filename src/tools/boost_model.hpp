// The boost model: the game's boost arithmetic for its three vehicles, one update
// at a time, in single precision with one rounding per operation.
//
// Every computation lives in boost_model.cpp, which is built without contraction
// (no fused multiply-add) and without fast-math: keep arithmetic out of this header,
// where an inline function would be compiled with its includer's options.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vantorel::tools {

// The boost state of one vehicle, in the game's field order.
struct BoostState {
    float gauge = 0.0f;
    float speed = 0.0f;
    // Arwing and blue-marine: 0 boosting or braking, 1 no button, 2 refused by the
    // lock. The landmaster's gauge: 0 after charging, 1 after draining.
    std::uint32_t state = 0;
    bool lock = false;
    bool boosting = false;
    bool braking = false;
};

// The ten settings s0 to s9 of a vehicle: s1 acceleration while boosting, s2 slowing
// at rest, s3 boost speed limit, s4 braking, s5 recovery of a negative speed, s6 the
// limit of the negative speed, s7 gauge maximum, s8 fill rate, s9 drain rate.
using VehicleSettings = std::array<float, 10>;

inline constexpr VehicleSettings ARWING_SETTINGS = {270, 1800, 900, 900, 900,
                                                    450, 600,  90,  60,  30};
inline constexpr VehicleSettings BLUE_MARINE_SETTINGS = {270, 250, 100, 300, 125,
                                                         100, 300, 90,  40,  20};

// The landmaster's constants: its speed targets and its gauge.
inline constexpr float kLandmasterBoostTarget = 300.0f;
inline constexpr float kLandmasterBrakeTarget = -300.0f;
inline constexpr float kLandmasterGaugeMaximum = 90.0f;
inline constexpr float kLandmasterGaugeRate = 30.0f;

struct VehicleStep {
    BoostState next;
    bool hit_forced = false;  // a hit set the lock
    bool full = false;        // the gauge reached its maximum, or still holds the lock at rest
};

// One update of the arwing or the blue-marine from `previous`, with the update's
// buttons, frame time and the damage amounts that hit it, in order.
VehicleStep step_vehicle(const BoostState& previous, bool boost_input, bool brake_input,
                         float dt, const VehicleSettings& settings, std::span<const float> hits);

// Whether a hit of this damage closes the lock: above 40, or about 40 or 38.
bool hit_forces_cooldown(float damage);

// The perfect release of the practice action: 1 released (the lock closes), 0 not
// yet, 2 not applicable (unknown settings). `count` is the vehicle's run of
// releases, which makes the blue-marine's next release need less gauge.
int perfect_release(const BoostState& state, const VehicleSettings& settings,
                    std::uint64_t& count);

// The landmaster's step toward a target, per second: the scaled difference clamped
// to the maximum step, or the minimum step when it is smaller than that.
float add_calc(float current, float target, float scale, float max_step, float min_step);

// The landmaster's speed step: sets `boosting`, `braking` and `speed` of `state`.
void step_speed(BoostState& state, float boost_target, float brake_target, float dt, bool boost,
                bool brake);

// The landmaster's gauge step: sets `gauge`, `state` and `lock` of `state`.
void step_gauge(BoostState& state, float maximum, float rate, float dt, std::uint32_t actions);

}  // namespace vantorel::tools
