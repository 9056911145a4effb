/*
 * Builds the inputs that singer tests need without a real voice: the bytes of a singer file, an
 * "ai" folder holding it, a fake sing model and a ready-made voice part. SingerData describes the
 * file, singerFileBytes turns it into meta JSON and tensors, and makeAiFolder or singerFile write
 * these bytes into a temporary folder. StandInSingModel takes the place of an inference session,
 * with output simple enough to predict by hand. The values come from formulas or a fixed seed, so
 * a test can compute what it expects and get the same data on each run.
 */
#pragma once

#include "ai/AiModel.h"
#include "ai/AiSingers.h"
#include "ai/AiTestSupport.h"
#include "ai/VoiceFile.h"
#include "support/TempFolder.h"
#include "support/ai/VoiceFileBytes.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace torvalune::test {

// The singer data of a test "aisingers.cvw".
struct SingerData
{
    // Put between quotes in the meta JSON without escaping, so a name with a quote or backslash
    // breaks the header.
    std::vector<std::string> names = {"alma", "bruno"};
    std::int32_t speakerRows = -1; // -1: one per name
    std::int32_t speakerWidth = 256;
    std::int32_t bank = 0;         // meta "bank"; banks [names, bank, 768] are written when > 0
    // Written even when `bank` is 0, which lets a test make the meta and the tensor disagree.
    std::vector<std::int32_t> banksShape; // overrides the banks' shape (values follow its size)
    std::string checkpoint = "ckpt-1";
    // Inserted as raw JSON, so it may be something other than an array; `names` still sets the
    // default row counts.
    std::string singersJson;       // overrides meta "singers"
};

// Speaker row r holds 0.01 (r + 1) + 0.0001 j; bank rows are seeded values in [-1, 1).
inline std::vector<float> bankValues(std::size_t count, std::uint32_t seed)
{
    std::vector<float> values(count);
    // The unsigned arithmetic wraps modulo 2^32, so a seed gives the same sequence on each
    // platform.
    std::uint32_t x = seed * 2654435761u + 1u;
    for (float& v : values)
    {
        x = x * 1664525u + 1013904223u;
        // The shift keeps 24 bits, which a float holds exactly: 0 becomes -1, 8388608 becomes 0
        // and 16777215 ends just below 1.
        v = static_cast<float>(x >> 8) * 0x1p-23f - 1.0f;
    }
    return values;
}

inline std::string singerFileBytes(const SingerData& data)
{
    std::string singers = data.singersJson;
    if (singers.empty())
    {
        singers = "[";
        for (std::size_t i = 0; i < data.names.size(); ++i)
            singers += (i > 0 ? ",\"" : "\"") + data.names[i] + "\"";
        singers += "]";
    }
    const std::string meta = "{\"singers\":" + singers + ",\"bank\":" + std::to_string(data.bank)
                             + ",\"checkpoint\":\"" + data.checkpoint + "\"}";
    std::vector<TestTensor> tensors;
    // Zero rows leave the "speakers" tensor out altogether, while a negative count falls back to
    // one row per name.
    const std::int32_t rows = data.speakerRows >= 0 ? data.speakerRows : static_cast<std::int32_t>(data.names.size());
    if (rows > 0)
    {
        TestTensor speakers{"speakers", {rows, data.speakerWidth}, {}};
        for (std::int32_t r = 0; r < rows; ++r)
            for (std::int32_t j = 0; j < data.speakerWidth; ++j)
                speakers.values.push_back(0.01f * static_cast<float>(r + 1) + 0.0001f * static_cast<float>(j));
        tensors.push_back(std::move(speakers));
    }
    std::vector<std::int32_t> shape = data.banksShape;
    // With two names and bank 4 the default is {2, 4, 768}, or 6144 values; with no shape and bank
    // 0 the tensor is absent.
    if (shape.empty() && data.bank > 0)
        shape = {static_cast<std::int32_t>(data.names.size()), data.bank, 768};
    if (!shape.empty())
    {
        const std::size_t count = std::accumulate(shape.begin(), shape.end(), std::size_t{1},
                                                  [](std::size_t a, std::int32_t b) { return a * static_cast<std::size_t>(b); });
        tensors.push_back({"banks", shape, bankValues(count, 7)});
    }
    return voiceFileBytes(tensors, meta);
}

// An "ai" folder in a temporary folder: the singer file and, unless `model` is empty, a copy of
// one of the generated sing models.
inline std::string makeAiFolder(const TempFolder& temp, const SingerData& data, const std::string& model)
{
    temp.write("ai/aisingers.cvw", singerFileBytes(data));
    const std::string folder = temp.pathFor("ai");
    // copy_file throws when the generated model is absent, so a wrong model name ends the test
    // here and not in a later load.
    if (!model.empty())
        std::filesystem::copy_file(aiTestModels() + "/" + model + "/sing.onnx", folder + "/sing.onnx",
                                   std::filesystem::copy_options::overwrite_existing);
    return folder;
}

inline VoiceFile singerFile(const TempFolder& temp, const SingerData& data)
{
    temp.write("given.cvw", singerFileBytes(data));
    VoiceFile file;
    std::string error;
    readVoiceFile(file, temp.pathFor("given.cvw"), error);
    return file;
}

// A stand-in "sing" model in C++: audio = sine + 0.01 x mean(phone) + 0.001 x mean(pitch), or what
// `sing` writes. Counts its runs; `failRuns` makes the first runs fail.
class StandInSingModel final : public studio::AiModel
{
public:
    using Sing = std::function<void(const std::vector<studio::AiInput>& inputs, float* out, std::size_t count)>;

    explicit StandInSingModel(std::int64_t c, std::string identity = "onnx stand-in") : c_(c), identity_(std::move(identity)) {}

    std::int64_t fixedDimension(const std::string& inputName, int axis) const override
    {
        // 0 answers for each other input or axis, meaning that no fixed size is reported there.
        return inputName == "phone" && axis == 1 ? c_ : 0;
    }

    bool run(const std::vector<studio::AiInput>& inputs, const std::string& outputName, float* out,
             std::size_t capacity, std::size_t& written, std::string& error) override
    {
        // Counted before the failure checks, so failed and rejected runs are included in `runs`.
        runs.fetch_add(1);
        written = 0;
        if (failRuns.load() > 0)
        {
            // One failure is used up per run: with failRuns at 2, the first two runs fail and the
            // third can succeed.
            failRuns.fetch_sub(1);
            error = "stand-in failure";
            return false;
        }
        if (outputName != "audio" || inputs.size() != 5)
        {
            error = "unexpected call";
            return false;
        }
        // 480 samples per content frame, so 100 frames give 48000, cut to `capacity` if that is
        // smaller. `shortBy` must not exceed the full length, because the unsigned subtraction
        // would wrap.
        const std::size_t count = std::min<std::size_t>(capacity, static_cast<std::size_t>(c_) * 480 - shortBy);
        if (sing)
        {
            sing(inputs, out, count);
        }
        else
        {
            // Inputs are taken by position, not by name: phone first, pitch second, sine fifth.
            // Another order in the caller would make these casts read the wrong type.
            const auto* phone = static_cast<const float*>(inputs[0].data);
            const auto* pitch = static_cast<const std::int32_t*>(inputs[1].data);
            const auto* sine = static_cast<const float*>(inputs[4].data);
            double phoneSum = 0;
            for (std::int64_t i = 0; i < c_ * 768; ++i)
                phoneSum += phone[i];
            double pitchSum = 0;
            for (std::int64_t i = 0; i < c_; ++i)
                pitchSum += pitch[i];
            // A phone mean of 2 and a pitch mean of 100 give 0.02 + 0.1 = 0.12, added to each
            // sample. A change in either input therefore shows in the whole output.
            const auto offset = static_cast<float>(0.01 * phoneSum / static_cast<double>(c_ * 768)
                                                   + 0.001 * pitchSum / static_cast<double>(c_));
            for (std::size_t i = 0; i < count; ++i)
                out[i] = sine[i] + offset;
        }
        written = count;
        return true;
    }

    const std::string& identity() const override { return identity_; }

    std::atomic<int> runs{0};
    std::atomic<int> failRuns{0};
    std::size_t shortBy = 0;
    Sing sing;

private:
    std::int64_t c_;
    std::string identity_;
};

// A part of `frames` 10 ms frames: content frame u holds 0.001 u + 0.0001 j, voiced at 220 Hz with
// every tenth frame unvoiced.
inline AiPrep makePart(std::int32_t frames, std::uint64_t seed = 11, std::int32_t singer = 0)
{
    AiPrep part;
    // A content frame spans two 10 ms frames and an odd count rounds up: 5 frames need 3 content
    // frames.
    const std::int32_t content = (frames + 1) / 2;
    part.features.resize(static_cast<std::size_t>(content) * 768);
    for (std::int32_t u = 0; u < content; ++u)
        for (int j = 0; j < 768; ++j)
            part.features[static_cast<std::size_t>(u) * 768 + static_cast<std::size_t>(j)] =
                0.001f * static_cast<float>(u) + 0.0001f * static_cast<float>(j);
    part.pitch.resize(static_cast<std::size_t>(frames));
    // Frames 9, 19, 29 and so on get pitch 0, so a part shorter than ten frames is voiced
    // throughout.
    for (std::int32_t i = 0; i < frames; ++i)
        part.pitch[static_cast<std::size_t>(i)] = i % 10 == 9 ? 0.0f : 220.0f;
    part.seed = seed;
    part.singerRow = singer;
    return part;
}

// Free-space answers for the cache seam.
inline FreeSpaceQuery plentyOfSpace()
{
    return [](const std::string&, std::uint64_t& available) {
        // The 64-bit constant matters: 100 shifted by 30 bits does not fit in 32.
        available = 100ull << 30;
        return true;
    };
}

inline FreeSpaceQuery spaceOf(std::uint64_t bytes)
{
    // `bytes` is captured by value, since the query outlives this call.
    return [bytes](const std::string&, std::uint64_t& available) {
        available = bytes;
        return true;
    };
}

} // namespace torvalune::test
