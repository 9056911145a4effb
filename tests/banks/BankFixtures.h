/*
 * Builds the audio, WAV files and VSBK voices that the bank tests load. Signals become records,
 * vsbkBytes packs the records into the contents of units.bin, and writeVsbkVoice puts them beside
 * a manifest. The manifest's unit ids refer to record indices, so standardRecords and
 * standardManifest must change together. Nothing here is random, so expected values in the tests
 * stay stable.
 */
#pragma once

#include "settings/dsp/WavFile.h"
#include "support/TempFolder.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace torvalune::test {

// A glottal-like pulse train of the given period in samples.
inline std::vector<float> pulseSignal(std::size_t n, float period)
{
    std::vector<float> x(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i)
    {
        const float phase = std::fmod(static_cast<float>(i), period) / period;
        // 31.415926 times 0.1 is pi, so the first tenth of a period is one half sine peaking at
        // 0.6. With a period of 240 samples the pulse takes 24.
        x[i] = phase < 0.1f ? 0.6f * std::sin(31.415926f * phase) : -0.02f;
    }
    return x;
}

// Deterministic white-ish noise.
inline std::vector<float> noiseSignal(std::size_t n)
{
    std::vector<float> x(n);
    std::uint32_t state = 12345;
    for (float& v : x)
    {
        // Unsigned arithmetic wraps modulo 2^32, which makes the sequence the same on every
        // platform.
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly; dividing by 2^24 gives 0 up to but not including
        // 1, and so samples from -0.2 to just under 0.2.
        v = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.4f;
    }
    return x;
}

inline void writeWav(const std::filesystem::path& file, const std::vector<float>& samples, double rate)
{
    std::filesystem::create_directories(file.parent_path());
    writeWavMono(file.string(), samples, rate);
}

// Appends the lowest byte first whatever the host's byte order: 2 becomes 02 00 00 00.
inline void putU32(std::string& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

struct VsbkRecord
{
    std::uint32_t index;
    std::vector<std::int16_t> samples;
    std::vector<std::int32_t> marks;
};

// The bytes of a units.bin file: "VSBK", version, count, then the records.
inline std::string vsbkBytes(const std::vector<VsbkRecord>& records, std::uint32_t version = 2,
                             std::int64_t count = -1)
{
    std::string out = "VSBK";
    putU32(out, version);
    // A negative count writes the true number of records; any other value lets a test make the
    // header disagree with them.
    putU32(out, count < 0 ? static_cast<std::uint32_t>(records.size()) : static_cast<std::uint32_t>(count));
    for (const VsbkRecord& r : records)
    {
        putU32(out, r.index);
        putU32(out, static_cast<std::uint32_t>(r.samples.size()));
        putU32(out, static_cast<std::uint32_t>(r.marks.size()));
        for (const std::int16_t s : r.samples)
        {
            // Going through uint16_t keeps the shift free of sign bits: -512 is 0xFE00 and is
            // written as 00 FE.
            out.push_back(static_cast<char>(static_cast<std::uint16_t>(s) & 0xff));
            out.push_back(static_cast<char>(static_cast<std::uint16_t>(s) >> 8));
        }
        for (const std::int32_t m : r.marks)
            putU32(out, static_cast<std::uint32_t>(m));
        // One further byte per mark follows the marks, so a record without marks ends here with
        // nothing added.
        out.append(r.marks.size(), '\x7f');
    }
    return out;
}

// A vowel record of `n` samples at `period` samples with one mark per period.
inline VsbkRecord vowelRecord(std::uint32_t index, std::size_t n, std::int32_t period)
{
    VsbkRecord record{index, {}, {}};
    for (std::size_t i = 0; i < n; ++i)
        record.samples.push_back(static_cast<std::int16_t>(i % static_cast<std::size_t>(period) < 4 ? 16384 : -512));
    // For 800 samples and a period of 40 the marks are 1, 41 and so on to 761, which makes 20. The
    // period must be above zero or the loop never ends.
    for (std::int32_t m = 1; m < static_cast<std::int32_t>(n); m += period)
        record.marks.push_back(m);
    return record;
}

inline VsbkRecord noiseRecord(std::uint32_t index, std::size_t n)
{
    VsbkRecord record{index, {}, {}};
    for (const float v : noiseSignal(n))
        record.samples.push_back(static_cast<std::int16_t>(v * 32767.0f));
    return record;
}

// A minimal good VSBK voice at 8000 Hz: an AA vowel (record 0, 800 samples, 20 marks), an S
// consonant (record 1) and a breath (record 2).
inline std::vector<VsbkRecord> standardRecords()
{
    return {vowelRecord(0, 800, 40), noiseRecord(1, 200), noiseRecord(2, 160)};
}

// Counted from start, the sustain runs from 40 to 760 and so lies inside the 800 samples of record
// 0.
inline std::string standardManifest(double vowelPitch = 200.0)
{
    return R"({"sampleRate": 8000, "sourceDataset": "Set", "sourceDatasetCreator": "Maker",
  "sourceDatasetUrl": "https://example.org/set", "license": "CC0",
  "units": [
    {"type": "V", "id": 0, "key": "_AA", "sourcePitch": )" + std::to_string(vowelPitch) + R"(,
     "start": 1000, "sustainStart": 1040, "sustainEnd": 1760},
    {"type": "C", "id": 1, "key": "S"},
    {"type": "BREATH", "id": 2, "key": "breath"}
  ]})";
}

// An empty folder name writes both files into the root, making the root itself the voice.
inline void writeVsbkVoice(const TempFolder& root, const std::string& folder, const std::string& manifest,
                           const std::string& bin)
{
    root.write(std::filesystem::path(folder) / "manifest.json", manifest);
    root.write(std::filesystem::path(folder) / "units.bin", bin);
}

} // namespace torvalune::test
