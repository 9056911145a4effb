#pragma once

// Getter and setter templates that bind a parameter row to one field of ChoirSettings. Each
// instantiation is a plain function, so a row stays trivially copyable; none of them allocates.

#include "settings/ChoirSettings.h"
#include "settings/ParameterSpec.h"

#include <cstdint>
#include <cstring>

namespace torvalune::parameter_access {

// A choir-wide field.
template <auto Member>
struct Field
{
    static auto& of(ChoirSettings& s) noexcept { return s.*Member; }
    static const auto& of(const ChoirSettings& s) noexcept { return s.*Member; }
};

// A field of one of the four section blocks.
template <int Section, auto Member>
struct SectionField
{
    static_assert(Section >= 0 && Section < 4);
    static auto& of(ChoirSettings& s) noexcept { return s.sections[Section].*Member; }
    static const auto& of(const ChoirSettings& s) noexcept { return s.sections[Section].*Member; }
};

// f32 field holding the parameter value itself.
template <class F>
struct Plain
{
    static float get(const ChoirSettings& s) noexcept { return F::of(s); }
    static void set(ChoirSettings& s, float v) noexcept { F::of(s) = v; }
};

// f32 field holding a linear gain for a parameter in dB.
template <class F>
struct MicLevel
{
    static float get(const ChoirSettings& s) noexcept { return gainToMicLevel(F::of(s)); }
    static void set(ChoirSettings& s, float v) noexcept { F::of(s) = micLevelToGain(v); }
};

// f32 field holding a fraction for a parameter in percent.
template <class F>
struct Percent
{
    static float get(const ChoirSettings& s) noexcept { return F::of(s) * 100.0f; }
    static void set(ChoirSettings& s, float v) noexcept { F::of(s) = v / 100.0f; }
};

// i32 field holding the rounded value plus Offset (Int rows and i32 choices use 0; "key" -1,
// "melody" -2). The sum is formed in 64 bits and wraps, so no input overflows.
template <class F, int Offset = 0>
struct Whole
{
    static float get(const ChoirSettings& s) noexcept
    {
        return static_cast<float>(static_cast<std::int64_t>(F::of(s)) - Offset);
    }
    static void set(ChoirSettings& s, float v) noexcept
    {
        F::of(s) = static_cast<std::int32_t>(static_cast<std::int64_t>(roundParameterValue(v)) + Offset);
    }
};

// u8 choice field keeping the low 8 bits of the rounded value.
template <class F>
struct Byte
{
    static float get(const ChoirSettings& s) noexcept { return static_cast<float>(F::of(s)); }
    static void set(ChoirSettings& s, float v) noexcept
    {
        F::of(s) = static_cast<std::uint8_t>(static_cast<std::uint32_t>(roundParameterValue(v)));
    }
};

// bool field: on from 0.5 up.
template <class F>
struct Switch
{
    // Reads the byte itself, so a record copied in from raw bytes cannot hold an invalid bool.
    static float get(const ChoirSettings& s) noexcept
    {
        unsigned char byte = 0;
        std::memcpy(&byte, &F::of(s), 1);
        return byte != 0 ? 1.0f : 0.0f;
    }
    static void set(ChoirSettings& s, float v) noexcept { F::of(s) = v >= 0.5f; }
};

} // namespace torvalune::parameter_access
