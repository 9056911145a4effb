#pragma once

#include "banks/SingerSourceBank.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// The longest bank.json or manifest.json read. They describe units, never hold audio; a larger
// file is refused before it is read, so a link to a huge file cannot exhaust memory.
inline constexpr std::size_t kMaxBankTextBytes = std::size_t{8} << 20; // 8 MiB

enum class BankTextRead
{
    Read,
    Unreadable, // missing, or a read error
    NotRegular, // a folder, pipe, device or socket under the file's name
    TooLarge,   // more than kMaxBankTextBytes
};

// Reads a bank's description file whole, byte for byte, when it is a regular file of at most
// kMaxBankTextBytes; `text` is replaced only on Read.
BankTextRead readBankText(const std::string& path, std::string& text);

// "<name> is larger than 8 MiB, more than a bank description holds; check that the folder holds
// the right file".
std::string bankTextTooLargeError(const std::string& name);

// Where a file named inside a bank folder really is once links are resolved.
enum class RealPlace
{
    Inside,
    Outside, // a link (of the file or of a folder on its way) leads out of the bank folder
    Missing, // cannot be resolved (absent); reading it fails on its own
};

// `path` as resolveBankFile made it, checked against the bank folder's real path `realDir`
// (std::filesystem::canonical of the folder). On Inside, `realPath` holds the file's real path.
RealPlace realPlaceOf(const std::string& path, const std::filesystem::path& realDir, std::string& realPath);

// The audio already made during one bank load, by source (a file's real path or a record), so
// that units naming the same audio with the same finishing share one SampleData instead of each
// holding a copy; immutable banks make the sharing safe. Lives for one load, on its thread.
class SampleDataCache
{
public:
    // What, besides the audio itself, decides a unit's SampleData.
    struct Finishing
    {
        int kind = 0; // how the loader finishes the audio (voiced, ensemble, noise)
        float sourcePitch = 0.0f;
        std::int32_t sustainStart = 0;
        std::int32_t sustainEnd = 0;
        std::vector<float> marks;

        bool operator<(const Finishing& other) const noexcept; // values are finite
    };

    // The SampleData made for the source with this finishing, or null.
    std::shared_ptr<const SampleData> find(const std::string& source, const Finishing& finishing) const;

    // Any SampleData made for the source (its samples and rate can be copied), or null.
    std::shared_ptr<const SampleData> anyFor(const std::string& source) const;

    void add(const std::string& source, Finishing finishing, std::shared_ptr<const SampleData> sample);

private:
    std::map<std::string, std::shared_ptr<const SampleData>> firstBySource_;
    std::map<std::pair<std::string, Finishing>, std::shared_ptr<const SampleData>> made_;
};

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
