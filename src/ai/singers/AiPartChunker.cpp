/*
 * Sings one prepared part in overlapping windows of fixed length and joins them into one run of
 * samples. A caller makes a chunker with create() and repeats singNext() until done(); singPart()
 * is that loop for a whole part. A window that is not quiet gathers content, pitch, noise and
 * sine, takes its audio from the chunk cache or the model, and is added to a running sum with
 * crossfade weights. The sum, the weights and the position carry over to the next call, so windows
 * are sung in order. The chunker keeps pointers to the singers and the part, so both must outlive
 * it.
 */
#include "ai/AiSingers.h"

#include "ai/singers/SingerState.h"
#include "platform/Environment.h"
#include "settings/Stopwatch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace torvalune {
namespace {

using Clock = std::chrono::steady_clock;

// Dump numbers handed out in this process; only the first 8 are written.
std::atomic<std::int32_t> dumpsTaken{0};
constexpr std::int32_t kMaxDumps = 8;

template <typename T>
void writeValues(std::ofstream& out, const T* values, std::size_t count)
{
    out.write(reinterpret_cast<const char*>(values), static_cast<std::streamsize>(count * sizeof(T)));
}

} // namespace

void dumpChunk(std::int32_t c, const float* phone, const std::int32_t* pitch, const float* speaker,
               const float* noise, const float* sine, const float* audio)
{
    const auto folder = platform::environmentVariable("TORVALUNE_AI_DUMP_CHUNKS");
    if (!folder || folder->empty() || dumpsTaken.load() >= kMaxDumps)
        return;
    // A diagnostic nothing reads: a folder that cannot be made skips the dump (and keeps its
    // number for a later chunk).
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    if (ec)
        return;
    // Threads can pass the test above together, so the number taken here decides: with the counter
    // at 7, one gets 7 and writes, the next gets 8 and leaves.
    const std::int32_t n = dumpsTaken.fetch_add(1);
    if (n >= kMaxDumps)
        return;
    std::ofstream out(*folder + "/chunk_" + std::to_string(n) + ".bin", std::ios::binary | std::ios::trunc);
    if (!out)
        return;
    // The file is bare values in the machine's byte order with no sizes between them. A reader
    // works out the lengths from the leading c, so the order of these writes is the format.
    const auto frames = static_cast<std::size_t>(c);
    writeValues(out, &c, 1);
    writeValues(out, phone, frames * 768);
    writeValues(out, pitch, frames);
    writeValues(out, speaker, static_cast<std::size_t>(kSpeakerSize));
    writeValues(out, noise, frames * kNoiseRows);
    writeValues(out, sine, frames * kSamplesPerFrame);
    writeValues(out, audio, frames * kSamplesPerFrame);
}

AiPartChunker::AiPartChunker() : state(std::make_unique<State>()) {}

AiPartChunker::~AiPartChunker() = default;

std::unique_ptr<AiPartChunker> AiPartChunker::create(AiSingers& singers, const AiPrep& part,
                                                     std::int32_t startFrame)
{
    auto chunker = std::make_unique<AiPartChunker>();
    State& st = *chunker->state;
    st.singers = &singers;
    st.part = &part;
    // Copied once to size the buffers, while runChunk() takes the length from the singers. A
    // reload with another length during a part would make the two disagree.
    st.c = singers.chunkFrames();
    if (!part.features.empty())
        st.contentFrameCount = static_cast<std::int32_t>(part.features.size() / 768);
    else
        st.contentFrameCount = part.contentSource ? part.contentFrames : 0; // no source gives nothing
    st.frames = static_cast<std::int32_t>(part.pitch.size());
    // Without a window length or content there is nothing to sing: the chunker is done at once and
    // singPart() returns no samples and no error.
    if (st.c <= 0 || st.contentFrameCount <= 0)
        st.frames = 0;

    // The speaker row is borrowed from the voice file, so the singers must not be reloaded while
    // this chunker lives. A row outside the list is no failure here; singNext() reports it.
    const VoiceFile& file = singers.voiceFile();
    if (part.singerRow >= 0 && part.singerRow < singers.singerCount() && file.hasTensor("speakers"))
        st.speaker = file.tensor("speakers").data.data() + static_cast<std::size_t>(part.singerRow) * kSpeakerSize;

    const auto c = static_cast<std::size_t>(std::max(st.c, 0));
    st.sum.assign(c * kSamplesPerFrame, 0.0f);
    st.weight.assign(c * kSamplesPerFrame, 0.0f);
    st.phone.assign(c * 768, 0.0f);
    st.noise.assign(c * kNoiseRows, 0.0f);
    st.audio.assign(c * kSamplesPerFrame, 0.0f);
    st.chunkF0.assign(c, 0.0f);
    st.coarse.assign(c, 0);
    if (startFrame > 0 && st.frames > 0)
    {
        // A start past the end is cut to the end, which makes the chunker done. samplesOut begins
        // at the skipped length, so it counts from the start of the part.
        st.position = std::min(startFrame, st.frames);
        st.samplesOut = static_cast<std::int64_t>(st.position) * kSamplesPerFrame;
    }
    return chunker;
}

// Gives the 768 values of content frame u, or null outside the content. Whole blocks are made on
// first use and kept, since neighbouring windows share frames. The pointer holds only until
// singNext() drops the block, so copy the values at once.
const float* AiPartChunker::contentFrames(std::int32_t u)
{
    State& st = *state;
    if (u < 0 || u >= st.contentFrameCount)
        return nullptr;
    const std::int32_t b = u / kContentBlockFrames;
    const std::int32_t row = u - kContentBlockFrames * b;
    if (const auto found = st.contentBlocks.find(b); found != st.contentBlocks.end())
        return found->second.data() + static_cast<std::size_t>(row) * 768;

    const auto start = Clock::now();
    const std::int32_t first = kContentBlockFrames * b;
    const std::int32_t m = std::min(st.contentFrameCount - first, kContentBlockFrames);
    std::vector<float> rows(static_cast<std::size_t>(m) * 768, 0.0f);
    if (!st.part->features.empty())
        std::memcpy(rows.data(), st.part->features.data() + static_cast<std::size_t>(first) * 768,
                    rows.size() * sizeof(float));
    else
        st.part->contentSource(first, m, rows.data());
    // Retrieval runs once per block, before it is stored, so a later window that reads the block
    // again gets the same rows without repeating the work.
    retrieveSingerFeatures(*st.singers, rows.data(), m, st.part->singerRow, st.part->retrievalRate);
    auto& stored = st.contentBlocks[b] = std::move(rows);
    st.identitySeconds += secondsSince(start);
    return stored.data() + static_cast<std::size_t>(row) * 768;
}

// Appends the next stretch of finished samples to `out`. At the end of the part it returns true
// and adds nothing. A failure adds nothing and leaves the position, so the call can be repeated.
// Cancelling is tested once per window and does not interrupt a model run.
bool AiPartChunker::singNext(std::vector<float>& out, std::string& error)
{
    State& st = *state;
    if (st.position >= st.frames)
        return true;
    if (st.part->cancel != nullptr && st.part->cancel->load())
    {
        error = "cancelled";
        return false;
    }
    if (st.speaker == nullptr)
    {
        error = "the AI singers have no singer " + std::to_string(st.part->singerRow);
        return false;
    }
    AiSingers::State& singers = *st.singers->state;
    const std::int32_t c = st.c;
    // The hop is at least one frame, so the position moves on even when the window is no longer
    // than the overlap.
    const std::int32_t h = std::max(c - kChunkOverlapFrames, 1);
    const std::int32_t s = st.position;
    const std::int32_t e = std::min(s + c, st.frames);
    const std::int32_t n = e - s;

    // Quiet only counts when the map covers the whole part.
    bool quiet = false;
    const std::vector<std::uint8_t>* quietMap = st.part->quietMap;
    if (quietMap != nullptr && quietMap->size() >= static_cast<std::size_t>(st.frames))
    {
        // The margin of 10 frames on both sides keeps a window from being skipped when sound
        // begins or ends right beside it.
        const std::int32_t from = std::max(s - 10, 0);
        const std::int32_t to = std::min(e + 10, st.frames);
        quiet = std::all_of(quietMap->begin() + from, quietMap->begin() + to, [](std::uint8_t q) { return q != 0; });
    }

    if (quiet)
    {
        singers.quietChunks.fetch_add(1);
    }
    else
    {
        const auto inputsStart = Clock::now();
        // The buffers are reused, and the last window fills only n of its c frames. Clearing them
        // stops the previous window's values from reaching the model as padding.
        std::fill(st.phone.begin(), st.phone.end(), 0.0f);
        std::fill(st.chunkF0.begin(), st.chunkF0.end(), 0.0f);
        for (std::int32_t i = 0; i < n; ++i)
        {
            // One content frame serves two pitch frames: frames 6 and 7 both read content frame 3.
            // Content shorter than the pitch repeats its last frame.
            const std::int32_t u = std::min((s + i) / 2, st.contentFrameCount - 1);
            if (u >= 0)
                std::memcpy(st.phone.data() + static_cast<std::size_t>(i) * 768, contentFrames(u), 768 * sizeof(float));
            st.chunkF0[static_cast<std::size_t>(i)] = st.part->pitch[static_cast<std::size_t>(s + i)];
        }
        // Blocks that lie wholly before the next chunk's first content frame are not needed again.
        const std::int32_t nextContent = (s + h) / 2;
        for (auto it = st.contentBlocks.begin(); it != st.contentBlocks.end();)
            it = nextContent >= (it->first + 1) * kContentBlockFrames ? st.contentBlocks.erase(it) : std::next(it);
        for (std::int32_t i = 0; i < c; ++i)
            st.coarse[static_cast<std::size_t>(i)] = coarsePitch(st.chunkF0[static_cast<std::size_t>(i)]);
        // Both seeds depend only on the window's start and the part's seed, so singing the same
        // window again gives the same inputs and can hit the cache.
        st.noise = chunkNoise(s, st.part->seed, c);
        const std::vector<float> sine = sineExcitation(st.chunkF0.data(), c, static_cast<std::uint64_t>(s) * 7 + st.part->seed);
        st.inputSeconds += secondsSince(inputsStart);

        const auto modelStart = Clock::now();
        const std::size_t samples = static_cast<std::size_t>(c) * kSamplesPerFrame;
        bool cached = false;
        std::string cacheFile;
        if (!singers.cacheFolder.empty())
        {
            // The key is made from the model's fingerprint and all the model inputs, so a change
            // in one of them leads to another file rather than stale audio.
            cacheFile = singers.cacheFolder + "/"
                        + chunkKey(singers.modelFingerprint, c, st.phone.data(), st.coarse.data(), st.speaker,
                                   st.noise.data(), sine.data())
                        + ".f32";
            cached = readCachedChunk(cacheFile, st.audio.data(), samples);
        }
        if (cached)
        {
            singers.cachedChunks.fetch_add(1);
        }
        else
        {
            if (!st.singers->runChunk(st.phone.data(), st.coarse.data(), st.speaker, st.noise.data(), sine.data(),
                                      st.audio.data(), error))
            {
                st.modelSeconds += secondsSince(modelStart);
                return false; // position stays: the next call tries this chunk again
            }
            singers.sungChunks.fetch_add(1);
            if (!cacheFile.empty() && chunkCacheHasRoom(singers.freeSpace, singers.cacheFolder))
                writeCachedChunk(cacheFile, st.audio.data(), samples);
        }
        st.modelSeconds += secondsSince(modelStart);
        dumpChunk(c, st.phone.data(), st.coarse.data(), st.speaker, st.noise.data(), sine.data(), st.audio.data());

        // Overlap-add with linear crossfades of one second (48000 samples).
        const std::int64_t total = static_cast<std::int64_t>(n) * kSamplesPerFrame;
        // Only the n real frames are added; what the model gave for the padding is dropped. The
        // first window has no fade in and the last no fade out. Where two windows overlap by one
        // second the weights sum to 1: 12000 samples in, 0.25 and 0.75.
        for (std::int64_t i = 0; i < total; ++i)
        {
            float w = (s < 1 || i > 47999) ? 1.0f : static_cast<float>(i) / 48000.0f;
            if (e < st.frames && i >= total - 48000)
                w = std::min(w, static_cast<float>(total - i) / 48000.0f);
            st.sum[static_cast<std::size_t>(i)] += w * st.audio[static_cast<std::size_t>(i)];
            st.weight[static_cast<std::size_t>(i)] += w;
        }
    }

    // The tail that the next window will still add to is held back. With c = 300 and an overlap of
    // 100 frames, 200 go out now; the last window hands over everything.
    const std::int32_t k = e < st.frames ? h : n;
    const std::size_t handed = static_cast<std::size_t>(k) * kSamplesPerFrame;
    out.reserve(out.size() + handed);
    // Dividing by the weight restores full level where a fade has no partner, as beside a quiet
    // window. The floor of 0.001 avoids a division by zero, so a stretch with no audio comes out
    // as silence.
    for (std::size_t j = 0; j < handed; ++j)
        out.push_back(st.sum[j] / std::max(st.weight[j], 0.001f));
    st.samplesOut += static_cast<std::int64_t>(handed);
    if (e >= st.frames)
    {
        st.position = st.frames;
        return true;
    }
    // The held tail moves to the front, where the next window begins, and the rest is zeroed
    // because that window adds to what it finds.
    const std::size_t kept = static_cast<std::size_t>(n) * kSamplesPerFrame - handed;
    std::copy(st.sum.begin() + static_cast<std::ptrdiff_t>(handed),
              st.sum.begin() + static_cast<std::ptrdiff_t>(handed + kept), st.sum.begin());
    std::copy(st.weight.begin() + static_cast<std::ptrdiff_t>(handed),
              st.weight.begin() + static_cast<std::ptrdiff_t>(handed + kept), st.weight.begin());
    std::fill(st.sum.begin() + static_cast<std::ptrdiff_t>(kept), st.sum.end(), 0.0f);
    std::fill(st.weight.begin() + static_cast<std::ptrdiff_t>(kept), st.weight.end(), 0.0f);
    st.position = s + h;
    return true;
}

bool AiPartChunker::done() const
{
    return state->position >= state->frames;
}

std::int32_t AiPartChunker::chunkCount() const
{
    const State& st = *state;
    if (st.position >= st.frames)
        return 0;
    // Counts the windows still to come, rounding the last hop up. With c = 300, a hop of 200 and
    // 700 frames from position 0, rest is 400 and the result 3; one more frame makes it 4.
    const std::int32_t h = std::max(st.c - kChunkOverlapFrames, 1);
    const std::int32_t rest = std::max(0, st.frames - st.c - st.position);
    return 1 + (rest + h - 1) / h;
}

std::int64_t AiPartChunker::samplesOut() const
{
    return state->samplesOut;
}

// Sings the whole part in one call. If a window fails or the part is cancelled, the samples made
// so far are dropped and the result is empty, with the reason in `error`.
std::vector<float> AiSingers::singPart(const AiPrep& part, std::string& error)
{
    std::vector<float> samples;
    const auto chunker = AiPartChunker::create(*this, part, 0);
    samples.reserve(static_cast<std::size_t>(chunker->state->frames) * kSamplesPerFrame);
    while (!chunker->done())
    {
        if (!chunker->singNext(samples, error))
            return {};
    }
    if (platform::environmentVariable("TORVALUNE_AI_PROFILE"))
    {
        const AiPartChunker::State& st = *chunker->state;
        std::printf("      ai: %.1f s part: identity %.2f s, inputs %.2f s, model or cache %.2f s\n",
                    static_cast<double>(part.pitch.size()) / 100.0, st.identitySeconds, st.inputSeconds,
                    st.modelSeconds);
    }
    return samples;
}

} // namespace torvalune
