#pragma once

#include "settings/ChoirSettings.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace torvalune {

enum class ParameterKind : std::uint8_t
{
    Float = 0,
    Int = 1,
    Bool = 2,
    Choice = 3,
};

// One host parameter and its binding to one field of ChoirSettings. Values passed to and returned
// by the accessors are plain parameter values in the parameter's own units (dB, percent, choice
// index), not normalised ones. The accessors never clamp: keeping values in range is the host
// parameter's job. They allocate nothing and take no lock, so they may run on the audio thread.
struct ParameterSpec
{
    using Getter = float (*)(const ChoirSettings&) noexcept;
    using Setter = void (*)(ChoirSettings&, float) noexcept;

    const char* id;              // lower-case ASCII; the host's automation id
    const char* name;            // display name
    ParameterKind kind;
    float minValue;              // 0 for Bool and Choice
    float maxValue;              // 1 for Bool; number of choices minus 1 for Choice
    float defaultValue;          // a choice index for Choice
    const char* const* choices;  // null unless kind is Choice
    std::int32_t numChoices;     // 0 unless kind is Choice
    Getter getter;
    Setter setter;
    bool interpolates;           // true: a morph interpolates it; false: it switches at halfway
    const char* unit;            // "m", "dB", "x", "s", "%" or ""
};

static_assert(std::is_trivially_copyable_v<ParameterSpec>);

inline constexpr std::size_t parameterCount = 143;

// The shared table of all parameter rows in host order. Built on the first call (thread-safe) and
// read-only afterwards. The first call allocates, so call it before the audio thread needs it.
const std::vector<ParameterSpec>& parameterSpecs();

// A fresh copy of the rows in table order, exactly parameterCount of them.
std::vector<ParameterSpec> buildParameterSpecs();

// The row whose id equals `id` byte for byte (case-sensitive), or null. A linear scan: not for the
// audio thread.
const ParameterSpec* findParameterSpec(std::string_view id);

// The value the host parameter starts at. Equal to defaultValue except for "quality", whose host
// parameter starts at STUDIO while a default record holds LIVE.
float hostDefaultValue(const ParameterSpec& spec) noexcept;

// The text the host shows for a value: Float rows with 0 decimals for "%", 1 for "s", "dB", "m"
// and "x", 2 otherwise, then a blank and the unit when there is one ("-9.0 dB", "0.65",
// "100 %"). Other kinds give the rounded whole number; their host parameters show their own
// choice and on/off texts.
std::string formatParameterValue(const ParameterSpec& spec, float value);

// Conversions shared by the accessors.

// Nearest 32-bit integer, halves away from zero; NaN, infinities and values outside the 32-bit
// range give 0.
std::int32_t roundParameterValue(float value) noexcept;

// Mic-level parameter (dB) to the stored linear gain: 0 at or below -59.9 dB.
float micLevelToGain(float decibels) noexcept;

// Stored linear gain to the mic-level parameter (dB): -60 at or below a gain of 0.0011.
float gainToMicLevel(float gain) noexcept;

} // namespace torvalune
