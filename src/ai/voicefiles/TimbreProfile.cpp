/*
 * Loads a table of 128-band envelopes indexed by singer, content class and pitch band, and answers
 * lookups in it. Loading reads the voice file, takes the table's dimensions from its metadata and
 * checks tensor shapes against them, so that later lookups can index the flat data directly. A
 * caller finds a frame's class with nearestClass, then passes it to envelope with a pitch and a
 * loudness. Where a pitch band has too little data, envelope falls back to a neighbouring band or
 * to the class mean.
 */
#include "ai/TimbreProfile.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace torvalune {

namespace {

constexpr std::int64_t kFrameSize = 768;
constexpr std::int64_t kEnvelopeBands = 128;
// A table cell counts as usable from this count upward; envelope looks elsewhere below it.
constexpr float kMinimumCount = 3.0f;

// A meta number as a 32-bit integer (truncated), the default when absent or not a number. False
// when it is a number that no 32-bit integer holds.
bool metaInteger(const JsonValue& meta, const char* key, std::int32_t fallback, std::int32_t& value)
{
    const JsonValue* member = meta.find(key);
    if (member == nullptr || member->type != JsonType::Number)
    {
        value = fallback;
        return true;
    }
    const double truncated = std::trunc(member->numberValue);
    // The negated range test also rejects NaN. It must come before the cast, which is undefined
    // for a value outside the target type.
    if (!(truncated >= std::numeric_limits<std::int32_t>::min() && truncated <= std::numeric_limits<std::int32_t>::max()))
        return false;
    value = static_cast<std::int32_t>(truncated);
    return true;
}

// Compares the number of dimensions first, which keeps the index below within tensor.shape.
bool hasShape(const VoiceTensor& tensor, const std::vector<std::int64_t>& shape)
{
    if (tensor.shape.size() != shape.size())
        return false;
    std::size_t i = 0;
    for (const std::int64_t size : shape)
        if (tensor.shape[i++] != size)
            return false;
    return true;
}

} // namespace

// Returns false with a message in error when the file cannot be read or does not fit. The loaded
// flag is cleared first and set only at the end, so after a failed load nearestClass answers 0.
bool TimbreProfile::load(const std::string& path, std::string& error)
{
    loaded = false;
    if (!readVoiceFile(file, path, error))
        return false;

    const std::string notProfile = path + ": not a timbre profile file";
    const JsonValue& meta = file.meta;
    if (!metaInteger(meta, "classes", 64, classes) || !metaInteger(meta, "pitchLo", 33, pitchLo)
        || !metaInteger(meta, "pitchW", 3, pitchW) || !metaInteger(meta, "pitchN", 19, pitchN))
    {
        error = notProfile;
        return false;
    }

    singers.clear();
    if (const JsonValue* list = meta.find("singers"); list != nullptr)
        for (const JsonValue& item : list->items)
        {
            ProfileSinger singer;
            singer.name = item.string("name", "");
            singer.source = item.string("source", "");
            const std::string kind = item.string("kind", "");
            // An unknown or absent kind becomes 0.
            singer.kind = kind == "child" ? 2 : kind == "man" ? 1 : 0;
            singer.median = static_cast<float>(item.number("median", 60.0));
            singers.push_back(std::move(singer));
        }

    // Band and class counts below 1 would index nothing (or divide by zero).
    if (singers.empty() || !file.hasTensor("table") || !file.hasTensor("centroids") || classes < 1 || pitchW < 1
        || pitchN < 1)
    {
        error = notProfile;
        return false;
    }

    const auto s = static_cast<std::int64_t>(singers.size());
    const std::int64_t c = classes;
    // One more than pitchN, because band 0 is kept for frames at or below 60 Hz; with the default
    // 19 there are 20 bands.
    const std::int64_t bands = static_cast<std::int64_t>(pitchN) + 1;
    const struct
    {
        const char* name;
        std::vector<std::int64_t> shape;
    } shapes[] = {
        {"centroids", {c, kFrameSize}},
        {"table", {s, c, bands, kEnvelopeBands}},
        {"counts", {s, c, bands}},
        {"class_mean", {s, c, kEnvelopeBands}},
        {"slope", {s, kEnvelopeBands}},
        {"loud_ref", {s}},
    };
    for (const auto& expected : shapes)
    {
        const auto it = file.tensors.find(expected.name);
        // Only tensors that are present are compared. An absent one passes here, and file.tensor()
        // throws when envelope asks for it.
        if (it != file.tensors.end() && !hasShape(it->second, expected.shape))
        {
            error = path + ": bad tensor " + expected.name;
            return false;
        }
    }

    const VoiceTensor& centroids = file.tensor("centroids");
    // Squared lengths, worked out once here so that nearestClass needs just a dot product per
    // class.
    centroidNorms.assign(static_cast<std::size_t>(classes), 0.0f);
    for (std::size_t i = 0; i < centroidNorms.size(); ++i)
    {
        const float* row = centroids.data.data() + i * kFrameSize;
        double sum = 0.0;
        for (std::int64_t j = 0; j < kFrameSize; ++j)
            sum += static_cast<double>(row[j]) * row[j];
        centroidNorms[i] = static_cast<float>(sum);
    }
    loaded = true;
    return true;
}

// Takes a frame of 768 floats. On equal distances the lowest class index wins, since only a
// strictly smaller one replaces the best.
std::int32_t TimbreProfile::nearestClass(const float* frame) const
{
    if (!loaded || classes <= 0)
        return 0;
    const VoiceTensor& centroids = file.tensor("centroids");
    std::int32_t best = 0;
    double bestDistance = 1e30;
    for (std::int32_t i = 0; i < classes; ++i)
    {
        const float* row = centroids.data.data() + static_cast<std::size_t>(i) * kFrameSize;
        double dot = 0.0;
        for (std::int64_t j = 0; j < kFrameSize; ++j)
            dot += static_cast<double>(row[j]) * frame[j];
        // The squared distance without the frame's own squared length, which is the same for every
        // class and so cannot change the order. The value may therefore be negative.
        const double distance = centroidNorms[static_cast<std::size_t>(i)] - 2.0 * dot;
        if (distance < bestDistance)
        {
            bestDistance = distance;
            best = i;
        }
    }
    return best;
}

// Writes 128 floats to out. Throws runtime_error when the singer or class is out of range.
void TimbreProfile::envelope(std::int32_t singer, std::int32_t contentClass, float pitchHz, float loudness,
                             float* out) const
{
    if (singer < 0 || static_cast<std::size_t>(singer) >= singers.size())
        throw std::runtime_error("timbre profile has no singer " + std::to_string(singer));
    if (contentClass < 0 || contentClass >= classes)
        throw std::runtime_error("timbre profile has no class " + std::to_string(contentClass));

    std::int64_t band = 0;
    if (pitchHz > 60.0f)
    {
        // Converts to a MIDI note number, where 440 Hz is 69. With the defaults, (69 - 33) / 3 =
        // 12, which becomes band 13. Notes beyond either end are clamped to the first or last
        // pitched band.
        const float note = 12.0f * std::log2(pitchHz / 440.0f) + 69.0f;
        float position = std::floor((note - static_cast<float>(pitchLo)) / static_cast<float>(pitchW));
        if (!(position >= 0.0f))
            position = 0.0f;
        if (position > static_cast<float>(pitchN - 1))
            position = static_cast<float>(pitchN - 1);
        band = static_cast<std::int64_t>(position) + 1;
    }

    const std::int64_t bands = static_cast<std::int64_t>(pitchN) + 1;
    // Flat index of the singer and class pair. With 64 classes and 20 bands, singer 1 and class 5
    // give cell 69 and base 1380, so band 13 is entry 1393.
    const std::int64_t cell = static_cast<std::int64_t>(singer) * classes + contentClass;
    const std::int64_t base = cell * bands;
    const VoiceTensor& counts = file.tensor("counts");
    std::int64_t chosen = -1;
    if (counts.data[static_cast<std::size_t>(base + band)] >= kMinimumCount)
        chosen = band;
    else if (band >= 1 && pitchN >= 2)
        for (std::int64_t i = 1; i <= pitchN - 1 && chosen < 0; ++i)
            for (const std::int64_t tried : {band - i, band + i})
                if (tried >= 1 && tried <= pitchN && counts.data[static_cast<std::size_t>(base + tried)] >= kMinimumCount)
                {
                    chosen = tried;
                    break;
                }
    const float* row = chosen >= 0
                           ? file.tensor("table").data.data() + static_cast<std::size_t>((base + chosen) * kEnvelopeBands)
                           : file.tensor("class_mean").data.data() + static_cast<std::size_t>(cell * kEnvelopeBands);

    // Loudness shifts the envelope along the singer's slope in proportion to its distance from the
    // singer's reference; at the reference itself the row comes out unchanged.
    const float d = loudness - file.tensor("loud_ref").data[static_cast<std::size_t>(singer)];
    const float* slope = file.tensor("slope").data.data() + static_cast<std::size_t>(singer) * kEnvelopeBands;
    for (std::int64_t j = 0; j < kEnvelopeBands; ++j)
        out[j] = row[j] + d * slope[j];
}

} // namespace torvalune
