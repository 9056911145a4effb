/*
 * Loads the singers' voice file and model, runs the model on one chunk of fixed length, and makes
 * the pitch, noise and sine inputs for it. Both loadAiSingers() overloads check the file first and
 * end in install(), which fills the state that the accessors, runChunk() and the part chunker
 * read. The mutex covers only the model run, so loading and cache settings must not change while a
 * part is being sung. coarsePitch(), chunkNoise() and sineExcitation() use no shared state and
 * give the same result for the same arguments.
 */
#include "ai/AiSingers.h"

#include "ai/hash/Sha256.h"
#include "ai/onnx/PolarGaussian.h"
#include "ai/singers/SingerState.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

namespace torvalune {
namespace {

bool fileSystemFreeSpace(const std::string& folder, std::uint64_t& available)
{
    std::error_code ec;
    const auto info = std::filesystem::space(folder, ec);
    if (ec)
        return false;
    available = info.available;
    return true;
}

// Meta "bank": a number, fraction cut off; anything else (or a value outside 32 bits) is 0.
std::int32_t metaBank(const JsonValue& meta)
{
    const double value = meta.number("bank", 0.0);
    // Written as a negated range test so that NaN, which fails every comparison, also gives 0
    // instead of reaching the cast.
    if (!(value > -2147483649.0 && value < 2147483648.0))
        return 0;
    return static_cast<std::int32_t>(value);
}

// The singer ids, or false when "singers" is missing, empty or holds anything but texts.
bool metaSingers(const JsonValue& meta, std::vector<std::string>& names)
{
    names.clear();
    const JsonValue* singers = meta.find("singers");
    if (singers == nullptr || singers->type != JsonType::Array || singers->items.empty())
        return false;
    for (const JsonValue& item : singers->items)
    {
        if (item.type != JsonType::String)
            return false;
        names.push_back(item.stringValue);
    }
    return true;
}

// The file's checks, made before the model is opened so a bad file never costs a model load.
bool checkSingerFile(const VoiceFile& file, const std::string& aiFolder, std::vector<std::string>& names,
                     std::int32_t& bank, std::string& error)
{
    // The path serves only the messages; the file is already in memory, and may have been handed
    // over by the caller.
    const std::string path = aiFolder + "/aisingers.cvw";
    const bool hasNames = metaSingers(file.meta, names);
    bank = metaBank(file.meta);
    if (!hasNames || !file.hasTensor("speakers"))
    {
        error = path + ": no singers";
        return false;
    }
    const auto singers = static_cast<std::int32_t>(names.size());
    // Every singer id needs its own row of 256 values.
    const VoiceTensor& speakers = file.tensor("speakers");
    // More rows than singers are accepted, since a singer's position in the list picks the row;
    // fewer would let a valid singer read past the tensor.
    if (speakers.shape.size() != 2 || speakers.shape[0] < singers || speakers.shape[1] != kSpeakerSize)
    {
        error = path + ": bad tensor speakers";
        return false;
    }
    // Retrieval reads `bank` rows of 768 per singer and keeps 8 of them.
    if (bank >= 1 && file.hasTensor("banks"))
    {
        const VoiceTensor& banks = file.tensor("banks");
        if (bank < kRetrievalRows || banks.shape.size() != 3 || banks.shape[0] != singers || banks.shape[1] != bank
            || banks.shape[2] != 768)
        {
            error = path + ": bad tensor banks";
            return false;
        }
    }
    return true;
}

// Takes over a checked file and its model. The state is written only after the length test and the
// hash, so a refused model changes nothing here.
bool install(AiSingers::State& state, VoiceFile file, std::vector<std::string> names, std::int32_t bank,
             std::unique_ptr<studio::AiModel> model, std::string& error)
{
    const std::int64_t fixed = model->fixedDimension("phone", 1);
    // The upper bound keeps the byte size of one chunk of float samples within 32 bits. A dynamic
    // length, declared as -1, is refused because the chunk buffers need one fixed size.
    if (fixed <= 0 || fixed > std::numeric_limits<std::int32_t>::max() / (kSamplesPerFrame * 4))
    {
        error = "the AI singers' model has no fixed length";
        return false;
    }
    const auto c = static_cast<std::int32_t>(fixed);
    const std::string checkpoint = file.meta.string("checkpoint", "");
    studio::Sha256 hash;
    // Whatever can change the audio without showing in a chunk's inputs goes into the fingerprint.
    // It is part of the cache key, so another model, checkpoint, length or bank never picks up old
    // chunks.
    const std::string text = model->identity() + "|" + checkpoint + "|" + std::to_string(c) + "|" + std::to_string(bank);
    hash.update(text.data(), text.size());

    state.modelFingerprint = hash.hex(8);
    state.chunkFrames = c;
    state.voiceFile = std::move(file);
    state.singerNames = std::move(names);
    state.bank = bank;
    state.model = std::move(model);
    return true;
}

} // namespace

AiSingers::AiSingers() : state(std::make_unique<State>())
{
    state->freeSpace = fileSystemFreeSpace;
}

AiSingers::~AiSingers() = default;

std::unique_ptr<AiSingers> AiSingers::create()
{
    return std::make_unique<AiSingers>();
}

bool AiSingers::isLoaded() const
{
    return state->model != nullptr;
}

std::int32_t AiSingers::chunkFrames() const
{
    return state->chunkFrames;
}

// Gives the position in the file's list, which is also the row in the speakers tensor, or -1 for
// an unknown id. If an id occurs twice, the first one wins.
std::int32_t AiSingers::singerIndex(const std::string& id) const
{
    const auto& names = state->singerNames;
    const auto it = std::find(names.begin(), names.end(), id);
    return it == names.end() ? -1 : static_cast<std::int32_t>(it - names.begin());
}

const VoiceFile& AiSingers::voiceFile() const
{
    return state->voiceFile;
}

std::int32_t AiSingers::bank() const
{
    return state->bank;
}

std::int32_t AiSingers::singerCount() const
{
    return static_cast<std::int32_t>(state->singerNames.size());
}

const std::string& AiSingers::modelFingerprint() const
{
    return state->modelFingerprint;
}

const std::string& AiSingers::cacheFolder() const
{
    return state->cacheFolder;
}

std::uint64_t AiSingers::cacheLimit() const
{
    return state->cacheLimit;
}

void AiSingers::setFreeSpaceQuery(FreeSpaceQuery query)
{
    // An empty query puts the file system's own back, so the stored function can always be called.
    state->freeSpace = query ? std::move(query) : FreeSpaceQuery(fileSystemFreeSpace);
}

// Runs the model on exactly chunkFrames() frames; the caller's buffers must have that length, as
// no sizes are passed. When it returns false, `out` may be partly written and must not be used.
bool AiSingers::runChunk(const float* phone, const std::int32_t* pitch, const float* speaker, const float* noise,
                         const float* sine, float* out, std::string& error) const
{
    if (!state->model)
    {
        error = "the AI singers are not loaded";
        return false;
    }
    const std::int64_t c = state->chunkFrames;
    const std::size_t samples = static_cast<std::size_t>(c) * kSamplesPerFrame;
    // Chunkers of different parts can share these singers; the lock lets one model run go at a
    // time.
    std::lock_guard lock(state->mutex);
    // The layouts differ: phone holds 768 values frame after frame, while noise holds a full row
    // of c values before the next row. The last field marks pitch as 32-bit integers. The buffers
    // are used in place and must stay alive through the run.
    const std::vector<studio::AiInput> inputs = {
        {"phone", phone, {1, c, 768}, false},
        {"pitch", pitch, {1, c}, true},
        {"g", speaker, {1, kSpeakerSize, 1}, false},
        {"noise", noise, {1, kNoiseRows, c}, false},
        {"sine", sine, {1, c * kSamplesPerFrame, 1}, false},
    };
    std::size_t written = 0;
    std::string modelError;
    if (!state->model->run(inputs, "audio", out, samples, written, modelError))
    {
        error = "AI singers: " + modelError;
        return false;
    }
    // A short output would leave samples of an earlier chunk in `out`, to be joined and cached.
    if (written < samples)
    {
        error = "AI singers: the model gave " + std::to_string(written) + " of " + std::to_string(samples)
                + " samples";
        return false;
    }
    return true;
}

void AiSingers::setChunkCache(const std::string& folder, std::uint64_t limit)
{
    state->cacheLimit = limit;
    // Cleared first, so an empty name or a folder that cannot be made turns the cache off instead
    // of leaving the earlier one in use.
    state->cacheFolder.clear();
    if (folder.empty())
        return;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!ec)
        state->cacheFolder = folder;
}

bool AiSingers::hasChunkCache() const
{
    return !state->cacheFolder.empty();
}

AiChunkCounters AiSingers::chunkCounters() const
{
    // The counters are read one after another, so while a part is being sung they may not belong
    // to the same moment.
    return {state->sungChunks.load(), state->cachedChunks.load(), state->quietChunks.load()};
}

namespace {

bool loadFromFolder(AiSingers& singers, const std::string& aiFolder, std::string& error)
{
    VoiceFile file;
    if (!readVoiceFile(file, aiFolder + "/aisingers.cvw", error))
        return false;
    std::vector<std::string> names;
    std::int32_t bank = 0;
    if (!checkSingerFile(file, aiFolder, names, bank, error))
        return false;
    auto model = studio::loadAiModel(aiFolder, "sing", error);
    if (!model)
        return false;
    return install(*singers.state, std::move(file), std::move(names), bank, std::move(model), error);
}

bool loadGiven(AiSingers& singers, VoiceFile file, std::unique_ptr<studio::AiModel> model,
               const std::string& aiFolder, std::string& error)
{
    std::vector<std::string> names;
    std::int32_t bank = 0;
    if (!checkSingerFile(file, aiFolder, names, bank, error))
        return false;
    // Tested after the file, so a bad file is reported even when there is no model either.
    if (!model)
    {
        error = "the AI singers are not loaded";
        return false;
    }
    return install(*singers.state, std::move(file), std::move(names), bank, std::move(model), error);
}

} // namespace

// A failed load leaves the singers without a model.
bool loadAiSingers(AiSingers& singers, const std::string& aiFolder, std::string& error)
{
    if (loadFromFolder(singers, aiFolder, error))
        return true;
    // Only the model goes. Names, voice file and chunk length of an earlier load stay, so
    // isLoaded() is the test for a usable state, not singerCount().
    singers.state->model.reset();
    return false;
}

bool loadAiSingers(AiSingers& singers, VoiceFile file, std::unique_ptr<studio::AiModel> model,
                   const std::string& aiFolder, std::string& error)
{
    if (loadGiven(singers, std::move(file), std::move(model), aiFolder, error))
        return true;
    singers.state->model.reset();
    return false;
}

// Maps a pitch in Hz to a step from 1 to 255, evenly spaced on the mel scale between 50 and 1100
// Hz. 50 gives 1, 440 gives 122 and 1100 gives 255; values beyond are held at the ends.
std::int32_t coarsePitch(double f)
{
    double mel = 1127.0 * std::log(1.0 + f / 700.0);
    if (mel > 0)
    {
        const double melLow = 1127.0 * std::log(1.0 + 50.0 / 700.0);
        const double melHigh = 1127.0 * std::log(1.0 + 1100.0 / 700.0);
        mel = (mel - melLow) * 254.0 / (melHigh - melLow) + 1.0;
    }
    // NaN and unvoiced frames land on 1; nearbyint rounds half-way values to even.
    const double v = std::nearbyint(std::max(1.0, std::isnan(mel) ? 1.0 : mel));
    return static_cast<std::int32_t>(std::min(v, 255.0));
}

std::vector<float> chunkNoise(std::int32_t chunkStart, std::uint64_t partSeed, std::int32_t c)
{
    // Multiplying the part's seed keeps it from trading places with the start: with a plain sum,
    // start 200 of seed 0 would get the noise of start 0 of seed 200. The arithmetic is unsigned
    // and wraps.
    const std::uint64_t seed =
        static_cast<std::uint64_t>(static_cast<std::int64_t>(chunkStart)) + partSeed * 0x9E3779B97F4A7C15ull;
    studio::GaussianGenerator<studio::NoiseGaussian> gaussian(seed);
    std::vector<float> noise(static_cast<std::size_t>(std::max(c, 0)) * kNoiseRows);
    for (float& v : noise)
        v = gaussian(0.0f, 1.0f);
    return noise;
}

// Makes the excitation for c frames: a sine of amplitude 0.1 with faint noise where f0 is above 0,
// and stronger noise alone elsewhere. Every sample draws one normal value in both cases, so a
// change of voicing does not shift the later noise.
std::vector<float> sineExcitation(const float* f0, std::int32_t c, std::uint64_t seed)
{
    constexpr double pi = 3.14159265358979323846;
    studio::GaussianGenerator<studio::SineGaussian> gaussian(seed);
    std::vector<float> sine(static_cast<std::size_t>(std::max(c, 0)) * kSamplesPerFrame);
    double phase = 0; // cycles
    std::size_t at = 0;
    for (std::int32_t j = 0; j < c; ++j)
    {
        const bool voiced = f0[j] > 0;
        const double e = static_cast<double>(f0[j]) / 48000.0; // cycles per sample
        for (int k = 1; k <= kSamplesPerFrame; ++k)
        {
            // k runs from 1 because the phase already stands at the previous frame's last sample;
            // from 0 that sample would be repeated.
            const double s = voiced ? 0.1 * std::sin(2.0 * pi * (k * e + phase)) : 0.0;
            const double g = voiced ? 0.003 : 1.0 / 30.0;
            sine[at++] = static_cast<float>(g * gaussian(0.0, 1.0) + s);
        }
        // Carries the phase over the frame border so the sine has no jump when the pitch changes.
        // Whole cycles are dropped: an advance of 2.3 becomes 0.3, and from phase 0.9 the result
        // is 0.2. A frame with f0 of 0 leaves the phase as it was.
        phase = std::fmod(std::fmod(kSamplesPerFrame * e + 0.5, 1.0) - 0.5 + phase, 1.0);
    }
    return sine;
}

} // namespace torvalune
