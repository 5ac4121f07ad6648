// Boost trace files: the probe lines that the game writes with --trace, and the
// accessors that read one value of a line by its exact name, with their messages.
//
// A probe line is "{first} {source} p{number} {probe} {name}={value}...": words cut
// at runs of Unicode white space, the number an unsigned 64-bit decimal ("+" allowed
// after the "p"), each value word cut at its first "=". Words and values are views
// into the trace text, which must outlive the lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vantorel::tools {

struct TraceValue {
    std::string_view name;
    std::string_view text;
};

struct TraceLine {
    std::string_view source;
    std::string_view name;
    std::uint64_t number = 0;
    // In the order of the line; a name written twice is found at its last place.
    std::vector<TraceValue> values;
};

// The probe line, or nothing when the line is not one (fewer than four words, a
// third word that is not "p" with a number).
std::optional<TraceLine> parse_trace_line(std::string_view line);

// The text of a value; "p{} {}: no value for {}" when it is missing or "?".
Result<std::string_view> trace_value(const TraceLine& line, std::string_view name);

// "0x" (lower-case) and the hexadecimal digits of a u64; "p{} {}: {}={} is not hex".
Result<std::uint64_t> trace_hex(const TraceLine& line, std::string_view name);

// A hex value, true when not 0.
Result<bool> trace_flag(const TraceLine& line, std::string_view name);

// A hex value cut to its low 32 bits.
Result<std::uint32_t> trace_u32(const TraceLine& line, std::string_view name);

// A decimal f32, rounded to nearest; "p{} {}: {}={} is not a float".
Result<float> read_trace_float(const TraceLine& line, std::string_view name);

// The boost setting at a byte offset: the float named
// "f32@[[[x0]+0x18]+0x30]+{offset:#x}".
Result<float> trace_float(const TraceLine& line, std::uint32_t offset);

// The name under which a boost setting is traced.
std::string setting_value_name(std::uint32_t offset);

// The probes the check reads, by their exact names.
enum class TraceProbe : std::uint8_t {
    aw_update, bm_update, aw_hit, aw_damage, bm_damage, lm_tick, in_read, lm_bs_in, lm_bs_out,
    lm_dt, lm_gauge, lm_damage,
};

// The probe of a name; nothing for a probe the check does not know.
std::optional<TraceProbe> probe_of(std::string_view name);

// Value names of the catalogue, in the order the check reads them.
namespace trace_names {
inline constexpr std::string_view kVehicleGauge = "f32@[[[[x0]+0x18]+0x38]]+0xa0";
inline constexpr std::string_view kVehicleSpeed = "f32@[[[[x0]+0x18]+0x38]]+0x9c";
inline constexpr std::string_view kVehicleLock = "u8@[[[[x0]+0x18]+0x38]]+0xd3";
inline constexpr std::string_view kVehicleBoosting = "u8@[[[[x0]+0x18]+0x38]]+0xd0";
inline constexpr std::string_view kVehicleBraking = "u8@[[[[x0]+0x18]+0x38]]+0xd1";
inline constexpr std::string_view kVehicleState = "u32@[[[[x0]+0x18]+0x38]]+0x4c";
inline constexpr std::string_view kVehicleBoostButton = "u8@[[[[x0]+0x18]+0x50]]+0x86";
inline constexpr std::string_view kVehicleBrakeButton = "u8@[[[[x0]+0x18]+0x50]]+0x87";
inline constexpr std::string_view kReturnAddress = "x30";
inline constexpr std::string_view kReadBoostButton = "u8@[[x1]]+0x86";
inline constexpr std::string_view kReadBrakeButton = "u8@[[x1]]+0x87";
inline constexpr std::string_view kSpeedWritten = "f32@x3";
inline constexpr std::string_view kTankGauge = "f32@[[[[x0]+0x18]+0x68]]+0xa0";
inline constexpr std::string_view kTankLock = "u8@[[[[x0]+0x18]+0x68]]+0xd3";
inline constexpr std::string_view kTankState = "u32@[[[[x0]+0x18]+0x68]]+0x4c";
inline constexpr std::string_view kTankActions = "u32@[[x0]+0x18]+0x38";
inline constexpr std::string_view kFloatRegisters[] = {"s0", "s1", "s2", "s3", "s4",
                                                       "s5", "s6", "s7", "s8"};
}  // namespace trace_names

// Byte offsets of the ten vehicle settings s0 to s9.
inline constexpr std::uint32_t kSettingOffsets[] = {0x0,  0x18, 0x30, 0x48, 0x60,
                                                    0x78, 0x90, 0xa8, 0xc0, 0xd8};

}  // namespace vantorel::tools
