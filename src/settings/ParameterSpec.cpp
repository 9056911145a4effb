/*
 * Serves the shared parameter table and the value conversions used by its accessors. The table is
 * filled from buildParameterSpecs on first use, and lookups return pointers into that one copy, so
 * they stay valid while the program runs. Accessors call the rounding and gain functions whenever
 * a field is read or written, so these handle odd input themselves, without throwing.
 */
#include "settings/ParameterSpec.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace torvalune {

const std::vector<ParameterSpec>& parameterSpecs()
{
    static const std::vector<ParameterSpec> specs = buildParameterSpecs();
    return specs;
}

const ParameterSpec* findParameterSpec(std::string_view id)
{
    for (const ParameterSpec& spec : parameterSpecs())
    {
        if (id == spec.id)
            return &spec;
    }
    return nullptr;
}

float hostDefaultValue(const ParameterSpec& spec) noexcept
{
    // The host always renders at studio quality; a default record still says LIVE.
    if (std::strcmp(spec.id, "quality") == 0)
        return 1.0f;
    return spec.defaultValue;
}

std::string formatParameterValue(const ParameterSpec& spec, float value)
{
    const std::string_view unit = spec.unit != nullptr ? spec.unit : "";
    int decimals = 0;
    if (spec.kind == ParameterKind::Float)
    {
        if (unit == "%")
            decimals = 0;
        else if (unit == "s" || unit == "dB" || unit == "m" || unit == "x")
            decimals = 1;
        else
            decimals = 2;
    }
    else
    {
        value = static_cast<float>(roundParameterValue(value));
    }

    // to_chars is independent of the C locale, so the decimal point is always '.'.
    char buffer[64];
    // Fixed notation of the largest float needs 39 digits, so with sign, point and two decimals it
    // still fits in 64 bytes.
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), static_cast<double>(value),
                                      std::chars_format::fixed, decimals);
    std::string text = result.ec == std::errc() ? std::string(buffer, result.ptr) : std::string("0");

    // A small negative value that rounds to zero shows as "0.0", not "-0.0".
    if (!text.empty() && text.front() == '-' &&
        text.find_first_not_of("0.", 1) == std::string::npos)
        text.erase(0, 1);

    if (!unit.empty())
    {
        text += ' ';
        text += unit;
    }
    return text;
}

std::int32_t roundParameterValue(float value) noexcept
{
    if (!std::isfinite(value))
        return 0;
    const double rounded = std::round(static_cast<double>(value)); // halves away from zero
    // The comparison is made in double because float cannot hold 2147483647 and would round it up
    // to 2147483648, letting an overflowing cast through.
    if (rounded < static_cast<double>(std::numeric_limits<std::int32_t>::min()) ||
        rounded > static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return 0;
    return static_cast<std::int32_t>(rounded);
}

float micLevelToGain(float decibels) noexcept
{
    if (decibels <= -59.9f)
        return 0.0f;
    return static_cast<float>(std::pow(10.0, static_cast<double>(decibels) * 0.05));
}

float gainToMicLevel(float gain) noexcept
{
    // The round trip is not exact near the bottom: -59.5 dB is stored as about 0.00106 and reads
    // back as -60.
    if (gain <= 0.0011f)
        return -60.0f;
    return static_cast<float>(20.0 * std::log10(std::max(static_cast<double>(gain), 1e-9)));
}

} // namespace torvalune
