/*
 * Sings parts in rounds of one chunk per part, shapes each new stretch into the shared cache and
 * moves the ready positions forward so that playback can start early. A part may have two streams,
 * one from its start and one from the play-from position, and their windows merge once the first
 * reaches the second. Within a round the singing is joined before copies read it, and both are
 * joined before anything is published. After the rounds, each part is shaped once more as a whole
 * and written over its preview, sung parts before copies.
 */
#include "studio/render/StreamRounds.h"

#include "engine/prerender/PhraseCache.h"
#include "platform/Environment.h"
#include "studio/pool/ParallelFor.h"
#include "studio/render/StudioDumps.h"
#include "studio/render/StudioHelpers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace torvalune::studio {
namespace {

std::size_t at(int i)
{
    return static_cast<std::size_t>(i);
}

int partCount(const StreamRender& render)
{
    return static_cast<int>(render.parts->size());
}

// The play-from stream of a part is alive: it sings (or reads) from P and has not failed. While it
// is, what follows P in the part's slot is its own.
bool playFromLives(const StreamRender& render, int p)
{
    // Without a second window there is no play-from stream to protect, whatever the stream entries
    // hold.
    if (render.values.playFrom < 1)
        return false;
    const PartStream& play = render.plays[at(p)];
    return (play.chunker != nullptr || render.listedCopy[at(p)] != 0) && !play.failed;
}

// One chunk of work in a round: a part and which of its two streams is to sing.
struct WorkItem
{
    int part = 0;
    bool playFrom = false;
};

// Gives each part at most one item, so two threads do not work on the same part's streams or slot
// in one round. An empty list means that no stream can sing further, which ends the rounds.
std::vector<WorkItem> workList(const StreamRender& render)
{
    std::vector<WorkItem> items;
    for (int p = 0; p < partCount(render); ++p)
    {
        const PartStream& play = render.plays[at(p)];
        const PartStream& head = render.heads[at(p)];
        // The play-from stream goes first, since the listener is waiting there. The head gets its
        // turn when that stream is done, failed or absent, and it stops at P unless the play-from
        // stream is missing or has failed.
        if (play.canSing())
            items.push_back({p, true});
        else if (head.canSing()
                 && (play.chunker == nullptr || play.failed || head.finished < render.values.playFrom))
            items.push_back({p, false});
    }
    return items;
}

// The first ready end Q and the second window's end R after a round.
struct ReadyPositions
{
    std::int64_t first = 0;
    std::int64_t second = 0;
};

// Takes the minimum over the streams, starting from the full length, so the slowest stream
// decides. Failed streams and parts that are neither sung nor copied do not hold anything back. A
// finished part counts as the full length; otherwise a short part would keep the window at its own
// end.
ReadyPositions readyPositions(const StreamRender& render)
{
    const std::int64_t total = render.values.total;
    ReadyPositions ready{total, total};
    for (int p = 0; p < partCount(render); ++p)
    {
        const bool copy = render.listedCopy[at(p)] != 0;
        const PartStream& head = render.heads[at(p)];
        if ((head.chunker != nullptr || copy) && !head.failed)
            ready.first = std::min(ready.first, head.complete() && head.finished >= (*render.parts)[at(p)].guideSamples
                                                     ? total
                                                     : head.finished);
        const PartStream& play = render.plays[at(p)];
        if (render.values.playFrom >= 1 && (play.chunker != nullptr || copy) && !play.failed)
            ready.second = std::min(ready.second, play.complete() ? total : play.finished);
    }
    return ready;
}

void printRound(const StreamRender& render, bool behind, std::int64_t q, std::int64_t r)
{
    const double rate = render.values.rate;
    const double into = secondsSince(render.singStart);
    const double total = static_cast<double>(render.values.total) / rate;
    if (behind)
        std::printf("  round %d: ready to play from %.1f to %.1f, and up to %.1f, of %.1f s (%.1f s into the voices)\n",
                    render.rounds, static_cast<double>(render.values.playFrom) / rate,
                    static_cast<double>(std::max(render.values.playFrom, r)) / rate, static_cast<double>(q) / rate,
                    total, into);
    else
        std::printf("  round %d: ready to play up to %.1f of %.1f s (%.1f s into the voices)\n", render.rounds,
                    static_cast<double>(q) / rate, total, into);
}

// The whole part from its start; its chunks come from the chunk cache where the rounds sang them.
// Empty when a chunk fails.
std::vector<float> singWhole(StreamRender& render, const AiPrep& prep, std::string& error)
{
    std::vector<float> audio;
    // Starting at frame 0 with no previous stream state makes this usable for any sung part, at
    // the price of going through all its chunks again.
    const auto chunker = AiPartChunker::create(*render.singers, prep, 0);
    bool failed = chunker == nullptr;
    while (!failed && !chunker->done())
        failed = !chunker->singNext(audio, error);
    // A partial take is discarded, because the caller reads an empty result as failure and would
    // shape a truncated part as if it were whole.
    if (failed)
        audio.clear();
    return audio;
}

// The whole part from what the rounds kept: the head's audio up to the end of the play-from
// stream's first crossfade, the play-from stream's after it. Past that crossfade a chunker started
// on the chunk grid hands out the same samples as one started at the part's beginning, so this is
// what singWhole gives. Empty when the rounds did not keep all of it.
std::vector<float> keptWhole(StreamRender& render, int p)
{
    PartStream& head = render.heads[at(p)];
    PartStream& play = render.plays[at(p)];
    if (!head.keep || head.chunker == nullptr)
        return {};
    // A head that ran to the end already holds the whole part, so no splice is needed.
    if (head.chunker->done())
        return std::move(head.sung);
    if (!play.keep || play.chunker == nullptr || !play.chunker->done())
        return {};
    const StreamValues& v = render.values;
    // One 10 ms frame is 480 samples at 48 kHz. With the play-from stream starting at frame 2500
    // and an overlap of 100 frames, playBase is 1200000 and the cut lies at 1248000.
    const std::int64_t playBase = 480 * static_cast<std::int64_t>(v.playFromFrame);
    const std::int64_t cut = playBase + 480 * static_cast<std::int64_t>(v.chunkFrames - v.hop);
    // Both streams must reach the cut before anything is moved out of them. An empty return makes
    // the caller sing the part again.
    if (static_cast<std::int64_t>(head.sung.size()) < cut
        || playBase + static_cast<std::int64_t>(play.sung.size()) < cut)
        return {};
    std::vector<float> whole = std::move(head.sung);
    whole.resize(static_cast<std::size_t>(cut));
    // The play-from audio starts at playBase, so its first cut - playBase samples, the crossfade,
    // are skipped; in the example that is 48000.
    whole.insert(whole.end(), play.sung.begin() + static_cast<std::ptrdiff_t>(cut - playBase), play.sung.end());
    play.sung = {};
    return whole;
}

// Marks the sung parts, in part order, whose audio the rounds keep within the render's budget,
// and reserves what each stream will hand out.
void chooseKeptParts(StreamRender& render)
{
    const StreamValues& v = render.values;
    // The splice needs the play-from stream's fade-in inside its first hop.
    if (v.hop < v.chunkFrames - v.hop)
        return;
    std::uint64_t kept = 0;
    for (int p = 0; p < partCount(render); ++p)
    {
        PartStream& head = render.heads[at(p)];
        PartStream& play = render.plays[at(p)];
        if (head.chunker == nullptr)
            continue;
        const auto frames = static_cast<std::int64_t>((*render.parts)[at(p)].prep->pitch.size());
        std::int64_t headFrames = frames;
        std::int64_t playFrames = 0;
        if (play.chunker != nullptr)
        {
            // The head stops once it has written up to P, so about two hops past the play-from
            // frame are reserved instead of the whole part. This is a reservation and not a limit:
            // the vector can still grow.
            headFrames = std::min<std::int64_t>(frames, static_cast<std::int64_t>(v.playFromFrame) + 2 * v.hop);
            playFrames = std::max<std::int64_t>(0, frames - v.playFromFrame);
        }
        // Counts both streams of the part at 480 floats per frame: 30000 frames, five minutes,
        // take 57600000 bytes.
        const auto bytes = static_cast<std::uint64_t>(headFrames + playFrames) * 480 * sizeof(float);
        // The first part over budget ends the selection, even if a later one would fit. Parts
        // without kept audio are sung again by singWhole at the end.
        if (kept + bytes > render.keptSungBytes)
            break;
        kept += bytes;
        head.keep = true;
        head.sung.reserve(static_cast<std::size_t>(headFrames) * 480);
        if (play.chunker != nullptr)
        {
            play.keep = true;
            play.sung.reserve(static_cast<std::size_t>(playFrames) * 480);
        }
    }
}

} // namespace

// A render without a progress object cannot be cancelled.
bool StreamRender::cancelled() const
{
    return progress != nullptr && progress->cancel.load();
}

void raiseStudioProgress(StudioProgress* progress, double value)
{
    if (progress != nullptr)
        progress->raiseProgress(static_cast<float>(value));
}

// Prepares everything the rounds rely on, in a fixed order: slots sized and published, grid
// computed, head streams made, play-from streams made, kept parts chosen, work counted. The grid
// needs the longest slot, and the later steps need the chunkers.
void layOutStream(StreamRender& render, std::shared_ptr<PhraseCache> cache)
{
    std::vector<StreamPart>& parts = *render.parts;
    const std::size_t n = parts.size();
    render.cache = std::move(cache);
    PhraseCache& phrases = *render.cache;

    // Every slot at its final length before publication: the engine holds pointers into them.
    std::int64_t total = 0;
    for (StreamPart& part : parts)
    {
        std::vector<float>& slot = phrases.slots[at(part.slot)];
        // Parts to be sung or copied start as silence of the guide's length. Parts without a prep
        // are already finished: their output moves in here and the later steps pass them by.
        if (part.prep != nullptr)
            slot.assign(static_cast<std::size_t>(std::max<std::int64_t>(0, part.guideSamples)), 0.0f);
        else
            slot = std::move(part.output);
        total = std::max(total, static_cast<std::int64_t>(slot.size()));
    }
    phrases.setWindows(0, PhraseCache::kAllReady, 0);
    if (render.job->onPhrases)
        render.job->onPhrases(render.cache);

    render.values = streamValues(phrases.sampleRate, total, render.singers->chunkFrames(), render.job->playFromSeconds);
    const StreamValues& v = render.values;
    render.heads = std::vector<PartStream>(n);
    render.plays = std::vector<PartStream>(n);
    render.listedCopy.assign(n, 0);
    render.copyList.clear();
    render.rawAi.assign(n, {});
    render.madeBy.assign(n, PartMaker::studioVoice);
    for (std::size_t p = 0; p < n; ++p)
    {
        if (parts[p].prep == nullptr)
            continue;
        // A copy gets no chunker. It is listed instead, and the second loop of each round feeds it
        // from its source's streams.
        if (parts[p].copySource >= 0)
        {
            if (render.hooks.prepareCopy)
                render.hooks.prepareCopy(static_cast<int>(p));
            render.listedCopy[p] = 1;
            render.copyList.push_back(static_cast<std::int32_t>(p));
        }
        else
        {
            render.heads[p].chunker = AiPartChunker::create(*render.singers, *parts[p].prep, 0);
        }
    }

    if (v.playFrom >= 1)
    {
        for (std::size_t p = 0; p < n; ++p)
        {
            if (parts[p].prep == nullptr)
                continue;
            PartStream& play = render.plays[p];
            if (render.listedCopy[p] == 0)
                play.chunker = AiPartChunker::create(*render.singers, *parts[p].prep, v.playFromFrame);
            // Nothing before P is written by this stream, although its singing starts at the chunk
            // frame at or before P. The base and the produced count begin at that frame, so all
            // positions stay counted from the part's start.
            play.finished = v.playFrom;
            play.base = 480 * static_cast<std::int64_t>(v.playFromFrame);
            play.produced = play.base;
            // P is a multiple of the block, so the division is exact and shaping never reaches
            // back before P.
            play.firstBlock = v.playFrom / v.block;
        }
        phrases.setWindows(0, v.playFrom, v.playFrom);
    }

    chooseKeptParts(render);

    render.chunksPlanned = 0;
    render.copySamplesPlanned = 0;
    for (std::size_t p = 0; p < n; ++p)
    {
        if (parts[p].prep == nullptr)
            continue;
        const PartStream& head = render.heads[p];
        const PartStream& play = render.plays[p];
        const std::int32_t playChunks = play.chunker != nullptr ? play.chunker->chunkCount() : 0;
        std::int32_t headChunks = head.chunker != nullptr ? head.chunker->chunkCount() : 0;
        // The head will not sing beyond P while the other stream lives. Counting all its chunks
        // would keep the progress from filling its range.
        if (play.chunker != nullptr && head.chunker != nullptr)
            headChunks = headChunksReaching(headChunks, v);
        render.chunksPlanned += playChunks + headChunks;
        if (render.listedCopy[p] != 0)
            render.copySamplesPlanned += static_cast<std::int64_t>(parts[p].prep->pitch.size()) * 480;
    }
}

// Maps singing and copying to the range 0.4 to 0.93, half each. Without copies the singing share
// counts twice, so half the chunks give 0.665. Worker threads call this during a round, which is
// why the counts are read from atomics.
void roundProgress(StreamRender& render)
{
    // The cap is needed because a head that carries on past P after its play-from stream failed
    // sings more chunks than were planned.
    const double a = std::min(1.0, static_cast<double>(render.chunksSung.load())
                                       / static_cast<double>(std::max(render.chunksPlanned, 1)));
    double b = a;
    if (render.copySamplesPlanned > 0)
        b = std::min(1.0, static_cast<double>(render.copySamplesMade.load())
                              / static_cast<double>(render.copySamplesPlanned));
    raiseStudioProgress(render.progress, 0.4 + 0.265 * (a + b));
}

// Sings one chunk and takes it through to the cache within the same work item. The stream must
// have a chunker, which workList ensures through canSing.
void streamChunkStep(StreamRender& render, int part, bool playFrom)
{
    PartStream& stream = playFrom ? render.plays[at(part)] : render.heads[at(part)];
    std::vector<float> out;
    std::string error;
    if (!stream.chunker->singNext(out, error))
    {
        // A cancelled run is no failure of the singer: the stream keeps holding its windows back.
        if (!render.cancelled())
        {
            stream.failed = true;
            stream.error = std::move(error);
        }
        return;
    }
    // The pending audio feeds the preview and is trimmed as it is used; the sung audio keeps the
    // same samples untrimmed for the final write.
    stream.pending.insert(stream.pending.end(), out.begin(), out.end());
    if (stream.keep)
        stream.sung.insert(stream.sung.end(), out.begin(), out.end());
    finishNewStretch(render, stream, part);
    render.chunksSung.fetch_add(1);
    roundProgress(render);
}

// Brings both streams of a copy as far as their sources allow. It reads other parts' streams
// without a lock, which works because the singing loop has been joined and copies take their audio
// from streams with a chunker, not from other copies.
void extendCopyInRound(StreamRender& render, int part)
{
    const StreamPart& copy = (*render.parts)[at(part)];
    if (copy.copySource < 0)
        return;
    const std::int64_t total = static_cast<std::int64_t>(copy.prep->pitch.size()) * 480;
    for (const bool playFrom : {true, false})
    {
        if (playFrom && render.values.playFrom < 1)
            continue;
        std::vector<PartStream>& streams = playFrom ? render.plays : render.heads;
        PartStream& r = streams[at(part)];
        if (r.done || r.failed)
            continue;
        // Source and alternative are taken from the same set of streams as the copy, so a
        // play-from copy depends on play-from singing alone. If that fails, the copy's head is
        // free to go on past P.
        const PartStream& s = streams[at(copy.copySource)];
        const PartStream* a = copy.copyAlternative >= 0 ? &streams[at(copy.copyAlternative)] : nullptr;
        if (s.chunker == nullptr || s.failed || (a != nullptr && (a->chunker == nullptr || a->failed)))
        {
            r.failed = true;
            r.error = "its source could not be sung";
            continue;
        }
        std::int64_t limit = total;
        // While a source is still singing, the hook says how many copy samples its audio can
        // support, and the shorter of the two sources decides. Once all sources are done the whole
        // copy can be read.
        if (!(s.chunker->done() && (a == nullptr || a->chunker->done())))
        {
            limit = render.hooks.readableCopySamples(part, false, s.chunker->samplesOut());
            if (a != nullptr)
                limit = std::min(limit, render.hooks.readableCopySamples(part, true, a->chunker->samplesOut()));
        }
        limit = std::min(total, limit);
        if (r.produced < limit)
        {
            const std::vector<float> audio = render.hooks.readCopy(part, s, a, r.produced, limit);
            r.pending.insert(r.pending.end(), audio.begin(), audio.end());
            render.copySamplesMade.fetch_add(limit - r.produced);
            r.produced = limit;
            roundProgress(render);
        }
        if (r.produced >= total)
            r.done = true;
        // Called even when no samples were added, because becoming done releases the tail held
        // back earlier.
        finishNewStretch(render, r, part);
    }
}

// Shapes the audio that has become available and writes its new samples at the render's rate. Each
// call shapes again from a block start up to 12 s or a little more before the new samples, to give
// the filter context, but levels and writes only what lies between finished and end. An early
// return leaves finished as it was, so a later call tries the same stretch with more audio.
void finishNewStretch(StreamRender& render, PartStream& s, int part)
{
    const StreamPart& info = (*render.parts)[at(part)];
    const StreamValues& v = render.values;
    const double rate = v.rate;
    const std::int64_t t = info.guideSamples;
    const bool complete = s.complete();
    const std::int64_t made = s.made();

    // Converts the 48 kHz count down to whole render samples: 480000 made samples give 441000 at
    // 44100 Hz. A complete stream counts as the full guide length, even if its audio falls short.
    const std::int64_t avail =
        complete ? t : std::min(t, static_cast<std::int64_t>(std::floor(static_cast<double>(made) * rate / 48000.0)));
    // The last 0.25 s waits for the next chunk, so that it is shaped with the audio following it.
    // A complete stream has nothing to wait for.
    std::int64_t end = complete ? t : std::min(t, avail - v.holdBack);
    // The head never writes past P while the play-from stream lives: the engine may be playing
    // what that stream published there.
    if (&s == &render.heads[at(part)] && playFromLives(render, part))
        end = std::min(end, v.playFrom);
    if (end <= s.finished)
        return;

    // At 48000 Hz with 1000000 samples finished, 424000 remain after the context is taken off,
    // which gives block 1 and a start of 245760. The start never lies after finished, so the
    // offsets below cannot go negative.
    const std::int64_t k = std::max(s.firstBlock, std::max<std::int64_t>(0, s.finished - v.context) / v.block);
    const std::int64_t start = k * v.block;
    if (avail - start < 1)
        return;
    const auto length44 = static_cast<std::int64_t>(std::ceil(static_cast<double>(avail - start) * 44100.0 / rate));
    // Counts the 512-sample frames that fit completely: 44100 samples hold 86. The result is then
    // limited to the frames the part's spectrum still has.
    const std::int64_t m = length44 < 512 ? 0 : (length44 - 512) / 512 + 1;
    // A block of 5.12 s is exactly 441 frames at 44100 Hz and 245760 samples at 48000 Hz. Starting
    // on blocks therefore keeps spectrum and audio aligned without fractions.
    const std::int64_t firstFrame = static_cast<std::int64_t>(kBlockSpectrumFrames) * k;
    const std::int64_t frames = std::max<std::int64_t>(0, std::min<std::int64_t>(info.spectrumFrames - firstFrame, m));
    if (frames < 1)
        return;

    // Turns the block's absolute position into an offset in the pending audio. It is limited at
    // both ends, so when the audio does not reach that far the hook gets a count of 0 instead of a
    // pointer past the end.
    const std::int64_t from48 = std::max<std::int64_t>(0, k * kAiBlock - s.base);
    StretchInput stretch;
    stretch.audio48 = s.pending.data() + std::min<std::size_t>(static_cast<std::size_t>(from48), s.pending.size());
    stretch.audio48Count = s.pending.size() - std::min<std::size_t>(static_cast<std::size_t>(from48), s.pending.size());
    stretch.start = start;
    stretch.length = avail - start;
    stretch.firstFrame = static_cast<std::int32_t>(firstFrame);
    stretch.frames = static_cast<std::int32_t>(frames);
    stretch.firstLevelFrame = static_cast<std::size_t>(start / std::max<long>(1, std::lround(rate / 100.0)));
    std::vector<float> reference;
    std::vector<float> out;
    render.hooks.shapeStretch(part, stretch, reference, out);
    // The loops below index both buffers up to the end of the stretch, so a shorter result from
    // the hook is filled with silence.
    out.resize(static_cast<std::size_t>(stretch.length), 0.0f);
    reference.resize(static_cast<std::size_t>(stretch.length), 0.0f);

    // Level match with the energies of everything this stream wrote so far.
    const std::size_t first = static_cast<std::size_t>(s.finished - start);
    const std::size_t last = static_cast<std::size_t>(end - start);
    for (std::size_t i = first; i < last; ++i)
    {
        s.energyRef += static_cast<double>(reference[i]) * reference[i];
        s.energyOut += static_cast<double>(out[i]) * out[i];
    }
    // The sums run over the whole stream, so the gain settles instead of jumping with each
    // stretch. Reference energy 4 against output energy 1 gives a gain of 2; a silent output keeps
    // gain 1.
    const double gain = s.energyOut > 1e-30 ? std::sqrt(s.energyRef / s.energyOut) : 1.0;
    for (std::size_t i = first; i < last; ++i)
        out[i] = static_cast<float>(out[i] * gain);
    // Runs after the level match, so what it changes does not enter the running energies.
    if (info.breathQuiet && render.hooks.breathPass)
        render.hooks.breathPass(part, out, start);

    // Past the published ends: the engine does not read these samples until a later round
    // publishes them, but it may read their neighbours, so they are written as atomics.
    render.cache->writeSamples(info.slot, s.finished, out.data() + first, end - s.finished);
    s.finished = end;

    // Later stretches start at most 12 s of context before their first new sample.
    const std::int64_t keep = std::max<std::int64_t>(0, end - v.context) / v.block * kAiBlock;
    if (keep > s.base)
    {
        const auto drop = static_cast<std::size_t>(std::min<std::int64_t>(keep - s.base, static_cast<std::int64_t>(s.pending.size())));
        s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(drop));
        s.base += static_cast<std::int64_t>(drop);
    }
}

// Runs one round and publishes its result; false means there was nothing left to sing. Copies need
// no round of their own after that, since the round that finishes a source also extends its
// copies.
bool runStreamRound(StreamRender& render)
{
    const std::vector<WorkItem> items = workList(render);
    if (items.empty())
        return false;
    parallelFor(static_cast<int>(items.size()), render.threads, [&render, &items](int i) {
        streamChunkStep(render, items[at(i)].part, items[at(i)].playFrom);
    });
    // A separate loop, because parallelFor returns after all its threads are joined: every source
    // stream is at rest when the copies read it.
    parallelFor(static_cast<int>(render.copyList.size()), render.threads,
                [&render](int i) { extendCopyInRound(render, render.copyList[at(i)]); });

    const StreamValues& v = render.values;
    const ReadyPositions ready = readyPositions(render);
    std::int64_t q = ready.first;
    const std::int64_t r = ready.second;
    // As long as the head is short of P there are two separate windows, say 0 to 10.24 s and 25.6
    // to 30.72 s. When the head arrives at 25.6 s they join, and the ready end jumps to 30.72 s.
    const bool behind = v.playFrom >= 1 && q < v.playFrom;
    PhraseCache& cache = *render.cache;
    if (behind)
        cache.setSecondEnd(std::max(v.playFrom, r));
    else if (v.playFrom >= 1)
        q = std::max(q, r);
    // Raised after both loops have ended, so every sample below it has been written by the time it
    // is announced.
    cache.setReadyEnd(q);
    ++render.rounds;
    if (render.progress != nullptr)
        render.progress->storeReadyUpTo(static_cast<double>(q) / v.rate);

    const StudioJob& job = *render.job;
    // While the windows are apart the listener is told the bounds of the second one; after they
    // join, 0 and 0 report that there is no separate window.
    if (job.onPlayable && v.playFrom >= 1)
    {
        if (behind)
            job.onPlayable(static_cast<double>(v.playFrom) / v.rate, static_cast<double>(std::max(v.playFrom, r)) / v.rate);
        else
            job.onPlayable(0.0, 0.0);
    }
    if (job.onReady)
        job.onReady(static_cast<double>(q) / v.rate, static_cast<double>(v.total) / v.rate);
    if (render.profile)
        printRound(render, behind, q, r);
    if (render.rounds % 5 == 1)
        studioCheckpoint("streaming");
    return true;
}

// Cancellation is checked between rounds, so a round that has started still runs to its end and
// publishes.
void runStreamRounds(StreamRender& render)
{
    while (!render.cancelled() && runStreamRound(render))
    {
    }
}

// Replaces a part's whole slot with its final audio. Empty audio stands for failure: the part is
// marked silent and zeros overwrite whatever preview the rounds left there.
void writePartToCache(StreamRender& render, int part, std::vector<float> audio, const std::string& error)
{
    const StreamPart& info = (*render.parts)[at(part)];
    if (audio.empty() && render.profile)
        std::printf("    slot %2d: the AI singer could not sing (%s): silent\n", info.slot,
                    (error.empty() ? info.prep->error : error).c_str());
    if (audio.empty())
        render.madeBy[at(part)] = PartMaker::silent;
    PhraseCache& cache = *render.cache;
    const auto length = static_cast<std::int64_t>(cache.slots[at(info.slot)].size());
    // The slot keeps its published length; longer audio is cut and shorter audio padded, so no old
    // preview samples remain at the end.
    audio.resize(static_cast<std::size_t>(length), 0.0f);
    // Over the published slot in place: the engine may be reading it right now.
    cache.writeSamples(info.slot, 0, audio.data(), length);
    // fetch_add returns the count before this part, hence the 1. With two of four parts written
    // the progress is 0.965.
    const int done = render.partsWritten.fetch_add(1) + 1;
    raiseStudioProgress(render.progress, 0.93 + 0.07 * done / static_cast<double>(std::max(partCount(render), 1)));
}

// Makes the final version of one sung part from its 48 kHz audio. It uses that part's own streams
// and entries, so parts can run in parallel. A failure of either stream makes the part silent, and
// the head's error is reported first.
void finishSungPart(StreamRender& render, int part)
{
    if (render.cancelled())
        return;
    const StreamPart& info = (*render.parts)[at(part)];
    if (info.prep == nullptr || render.listedCopy[at(part)] != 0)
        return;
    std::vector<float> final;
    const PartStream& head = render.heads[at(part)];
    const PartStream& play = render.plays[at(part)];
    std::string error = head.failed ? head.error : play.error;
    if (!head.failed && !play.failed)
    {
        std::vector<float> ai = keptWhole(render, part);
        if (ai.empty())
            ai = singWhole(render, *info.prep, error);
        if (!ai.empty())
        {
            // Stored before the audio is moved into the shaping, because the copies read it
            // unshaped.
            if (info.keepRaw)
                render.rawAi[at(part)] = ai;
            final = render.hooks.shapePart(part, std::move(ai));
            render.madeBy[at(part)] = PartMaker::aiSinger;
        }
    }
    writePartToCache(render, part, std::move(final), error);
}

// Must run after all sung parts are finished, since the raw audio it hands to the hook is filled
// in there. The maker stays silent unless the hook sets another.
void finishCopyPart(StreamRender& render, int part)
{
    if (render.cancelled() || render.listedCopy[at(part)] == 0)
        return;
    PartMaker madeBy = PartMaker::silent;
    std::vector<float> audio = render.hooks.makeCopy(part, render.rawAi, madeBy);
    render.madeBy[at(part)] = madeBy;
    writePartToCache(render, part, std::move(audio), {});
}

// Runs the whole sequence and returns an empty string or "cancelled". A singer that fails is not
// an error here; its part ends up silent and the others go on.
std::string streamStudioParts(StreamRender& render, std::shared_ptr<PhraseCache> cache)
{
    layOutStream(render, std::move(cache));
    raiseStudioProgress(render.progress, 0.40);
    runStreamRounds(render);
    if (render.cancelled())
        return "cancelled";

    const auto previewFolder = platform::environmentVariable("TORVALUNE_STUDIO_PREVIEW_DUMP");
    if (previewFolder && !previewFolder->empty() && render.studioParts != nullptr)
        writePreviewDump(*previewFolder, *render.studioParts, *render.cache, render.values.rate);
    // Opens the full length before the final writes, which then replace the preview in place while
    // it can already be played.
    render.cache->setReadyEnd(render.values.total);
    // The rounds' context audio is not read again; the final writes need the room.
    for (std::vector<PartStream>* streams : {&render.heads, &render.plays})
        for (PartStream& stream : *streams)
            stream.pending = {};
    studioCheckpoint("all sung");

    // Sung parts first: their 48 kHz audio is what the copies read.
    parallelFor(partCount(render), render.threads, [&render](int p) { finishSungPart(render, p); });
    // Starts after the sung parts are joined, so the raw audio is complete and no longer changes
    // while several copies read it.
    parallelFor(static_cast<int>(render.copyList.size()), render.threads,
                [&render](int i) { finishCopyPart(render, render.copyList[at(i)]); });
    render.heads.clear();
    render.plays.clear();
    render.rawAi.clear();
    return render.cancelled() ? "cancelled" : "";
}

} // namespace torvalune::studio
