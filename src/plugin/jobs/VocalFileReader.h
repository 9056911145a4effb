#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdint>
#include <string>
#include <vector>

namespace torvalune {

// A vocal file as the learn job reads it: mixed to one channel at the file's own rate.
struct VocalFileAudio
{
    enum class Outcome
    {
        read,
        unreadable,      // no such regular file, no reader knows its format, or a rate above kMaxVocalFileRate
        tooManyChannels, // more than kMaxVocalFileChannels
    };

    Outcome outcome = Outcome::unreadable;
    std::vector<float> mono;
    double sampleRate = 0.0;
    int channels = 0;                // as the file's header says
    bool endedEarly = false;         // the header promised more audio than the file holds
    std::int64_t silencedSamples = 0; // NaN or infinite samples (in any channel) read as 0
};

// More channels than this is a damaged or foreign file, never a vocal.
inline constexpr int kMaxVocalFileChannels = 64;

// The highest rate a vocal file may have (Hz), the highest in common use: the length bound is in
// seconds, so a forged rate must not multiply it.
inline constexpr double kMaxVocalFileRate = 384000.0;

// Reads from `reader`, whose stream holds `streamBytes` bytes, at most `maxSeconds` of audio at
// the file's rate. The length is bounded by the bytes present before anything is read (WAV and
// AIFF, whose frames have a fixed size: the bytes after the smallest header such a file can have;
// a compressed format's decoder gives silence past its data, so there the length bound alone
// holds), the file is read in blocks and mixed while reading, so memory is that of the mono result
// and a forged header costs nothing. Non-finite samples become 0 and are counted. Never throws:
// out of memory reads as unreadable. Worker thread.
VocalFileAudio readVocalFile(juce::AudioFormatReader& reader, std::int64_t streamBytes, double maxSeconds);

// Opens `path` only when it is a regular file (a pipe or device never blocks the worker), refuses
// a WAV whose format chunk names more than kMaxVocalFileChannels before any framework reader sees
// it, tries the formats of `formats` that claim its extension, in order, and reads it as above.
VocalFileAudio readVocalFile(juce::AudioFormatManager& formats, const std::string& path, double maxSeconds);

// Sets every NaN or infinite sample to 0; the count of them.
std::int64_t silenceNonFinite(std::vector<float>& samples) noexcept;

} // namespace torvalune
