#pragma once

#include <cstdint>
#include <string>

namespace torvalune {

struct JsonValue;

// Bank folders come from users and the internet: every name and number read from their files is
// outside input. These are the bounds the loaders hold them to, so that what reaches the audio
// code is finite and in range.
inline constexpr double kMinBankSampleRate = 8000.0;   // Hz
inline constexpr double kMaxBankSampleRate = 384000.0; // Hz
inline constexpr double kMaxBankPitchHz = 8000.0;      // a unit's pitch; 0 = not given
inline constexpr double kMinBankLevelDb = -120.0;
inline constexpr double kMaxBankLevelDb = 40.0;
inline constexpr double kMaxBankPosition = 2147483647.0; // sample positions, as i32

// Joins a file name from a bank file to the bank folder. False when the name could leave the
// folder: an absolute or drive-relative path, a network path, a ".." component (with either
// separator), a colon (drive letters, alternate data streams) or a NUL byte. An empty name
// names the folder itself, which no file read accepts.
bool resolveBankFile(const std::string& dir, const std::string& name, std::string& path);

// True when `value` is finite and within lo..hi.
constexpr bool numberWithin(double value, double lo, double hi) noexcept
{
    return value >= lo && value <= hi; // false for NaN; the bounds are finite
}

// "<context>: <key> must be a number from <lo> to <hi>", the error text of a value out of bounds.
std::string numberRangeError(const std::string& context, const std::string& key, double lo, double hi);

// Reads the sample position `key` of a bank entry (0 when absent), truncated toward zero. False,
// with the range error naming `context`, when it is not a finite number within 0 .. 2^31 - 1.
bool readBankPosition(const JsonValue& entry, const std::string& key, const std::string& context,
                      std::int64_t& out, std::string& error);

} // namespace torvalune
