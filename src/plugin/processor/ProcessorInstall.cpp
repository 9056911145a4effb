/*
 * Installs a performance as the processor's current one. setPerformance hashes it, fills the
 * display and summary fields under stateLock, publishes the lead audio and last gives the object
 * to the engine. updateArrangementJob builds a new performance from the kept analysis and the
 * present settings and sends it down the same path, while clearLearnedVocal empties the same
 * state. The shared fields are guarded by stateLock, which is taken in short blocks so that
 * arranging and timeline hashing run on copies outside it.
 */
#include "plugin/TorvaluneProcessor.h"

#include "analysis/records/AnalysisFrame.h"
#include "analysis/records/Ctl1.h"
#include "analysis/theory/MusicTheory.h"
#include "settings/HashCombine.h"
#include "settings/styles/ChoirStyle.h"

#include <algorithm>
#include <cmath>
#include <new>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace torvalune {

namespace {

constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
constexpr std::int32_t kPeakBins = 1200;

juce::String hexText(std::uint64_t value)
{
    return juce::String::toHexString(static_cast<juce::int64>(value)).toLowerCase();
}

// Folds start, voicing and part notes of each segment into one value, take by take. Nothing else
// of the performance enters, so two performances that differ only in their lyrics or analysis get
// the same hash.
std::uint64_t arrangementHashOf(const CapturedPerformance& performance)
{
    std::uint64_t h = 0x9e3779b97f4a7c15ull;
    for (const auto& take : performance.takes)
        for (const auto& segment : take.segments)
        {
            h = hashCombine(h, static_cast<std::uint64_t>(segment.start));
            h = hashCombine(h, segment.voicing.packed());
            for (std::int32_t j = 0; j < kSectionCount; ++j)
            {
                // The stored count is capped at the array's capacity, so a larger count cannot
                // make the loop read past the notes.
                const auto count = std::min<std::int32_t>(segment.partNotes.count[static_cast<std::size_t>(j)],
                                                          PartNotes::kMaxNotes);
                // The section index is folded in with the note, so the same pitch in two sections
                // hashes differently: note 60 gives 60 in section 0 and 2060 in section 2.
                for (std::int32_t k = 0; k < count; ++k)
                    h = hashCombine(h, static_cast<std::uint64_t>(
                                           1000 * j + segment.partNotes.notes[static_cast<std::size_t>(j)]
                                                                             [static_cast<std::size_t>(k)]));
            }
        }
    return h;
}

// Hashes every byte of the CTL1 text but only a sample of the frame bytes, which keeps long vocals
// cheap. A null analysis yields the bare starting value, so the caller needs no special case.
std::uint64_t timelineHashOf(const VocalAnalysis* analysis)
{
    std::uint64_t h = kFnvBasis;
    if (analysis == nullptr)
        return h;
    for (const unsigned char c : writeCtl1(*analysis))
        h = (h ^ c) * kFnvPrime;
    // The frames' memory is their persisted 72-byte record layout.
    const auto* bytes = reinterpret_cast<const unsigned char*>(analysis->frames.data());
    const auto end = analysis->frames.size() * sizeof(AnalysisFrame) / 8 * 8;
    // A stride of 7 shares no factor with the 72-byte record, so the sampled offsets shift from
    // one record to the next and reach every byte position within seven records. A single changed
    // byte between two samples does not alter the hash.
    for (std::size_t i = 0; i < end; i += 7)
        h = (h ^ bytes[i]) * kFnvPrime;
    return h;
}

// Chooses the word MINOR or MAJOR for the summary's detected key. A scale number outside this list
// counts as major, so a new minor scale has to be added here.
bool isMinorScale(std::int32_t scale)
{
    return scale == 1 || scale == 2 || scale == 3 || scale == 6 || scale == 8;
}

} // namespace

// Reduces the samples to 1200 absolute peaks, whatever their number. Empty input gives 1200 zeros,
// because every bin then starts and ends at 0.
std::vector<float> peakBins(const std::vector<float>& samples)
{
    std::vector<float> peaks(kPeakBins, 0.0f);
    const auto n = static_cast<std::int64_t>(samples.size());
    const float* data = samples.data();
    // Bin b holds the samples i with i x 1200 / n == b: from ceil(b n / 1200) to ceil((b + 1) n / 1200).
    const auto firstOf = [n](std::int64_t b) { return (b * n + kPeakBins - 1) / kPeakBins; };
    // Running maxima four lanes wide. MAXPS(v, peak) is "v > peak ? v : peak", which skips a NaN
    // sample as std::max(peak, v) does, so every form gives the same peaks.
    for (std::int64_t b = 0; b < kPeakBins; ++b)
    {
        // With n = 3000, bin 0 covers samples 0 to 2 and bin 1 covers 3 and 4. With n = 600, bin 1
        // starts and ends at 1, so it is empty and its peak stays 0.
        auto i = firstOf(b);
        const auto end = std::min(firstOf(b + 1), n);
#if defined(__SSE2__)
        // Clearing the sign bit of a float gives its absolute value, so this mask stands in for
        // std::abs on four samples at once.
        const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
        __m128 lanes[2] = {_mm_setzero_ps(), _mm_setzero_ps()};
        // Takes whole blocks of eight and leaves up to seven samples to the scalar loop below. A
        // bin may start at any index, which is why the loads are the unaligned kind.
        for (; i + 8 <= end; i += 8)
        {
            lanes[0] = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(data + i), magnitude), lanes[0]);
            lanes[1] = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(data + i + 4), magnitude), lanes[1]);
        }
        alignas(16) float lane[8];
        _mm_store_ps(lane, lanes[0]);
        _mm_store_ps(lane + 4, lanes[1]);
#else
        // One zero lane lets the merging loop below compile and run unchanged without SSE2; it
        // cannot raise a peak, as peaks start at 0.
        const float lane[1] = {0.0f};
#endif
        float peak = 0.0f;
        for (; i < end; ++i)
        {
            const float v = std::abs(data[i]);
            peak = v > peak ? v : peak;
        }
        // Merges the vector maxima with the peak of the leftover samples; a bin shorter than eight
        // samples has only zeros in its lanes.
        for (const float v : lane)
            peak = v > peak ? v : peak;
        peaks[static_cast<std::size_t>(b)] = peak;
    }
    return peaks;
}

// Collects what an arrangement needs at one moment. The parameters are read before the lock is
// taken; the typed texts and the chord length are read together under it, so they always come from
// the same setTypedLyrics call.
TakeOptions TorvaluneProcessor::makeArrangementRequest() const
{
    const auto settings = readSettings();
    TakeOptions options;
    options.style = settings.style;
    options.key = settings.key;
    options.scale = settings.scale;
    options.seed = settings.seed;
    options.conductor = settings.conductor;
    options.divisi = settings.divisi;
    options.density = settings.density;
    options.melody = settings.melody;
    options.copyRuns = settings.copyRuns;
    const juce::ScopedLock lock(stateLock);
    options.typedLyrics = lyrics.toStdString();
    options.typedChords = chords.toStdString();
    options.secondsPerChord = secondsPerChord;
    return options;
}

// Only stores the three values. They take effect when a later makeArrangementRequest reads them,
// so a caller who wants to hear them must also have the arrangement updated.
void TorvaluneProcessor::setTypedLyrics(const juce::String& text, const juce::String& chordsText, double chordSeconds)
{
    const juce::ScopedLock lock(stateLock);
    lyrics = text;
    chords = chordsText;
    secondsPerChord = chordSeconds;
}

// Takes ownership of the performance and ignores null. Pass samples only when the lead itself is
// new, as learnVocal does; with null the learned vocal and its published audio stay as they are.
void TorvaluneProcessor::setPerformance(std::unique_ptr<CapturedPerformance> given, const std::vector<float>* samples)
{
    if (given == nullptr)
        return;
    // This reference points into the given object and is used down to the last lines, so the
    // object must not be moved away before then.
    const auto& p = *given;
    // The floor of 1 keeps the divisions by the rate below from dividing by zero.
    const auto rate = std::max(p.sampleRate, 1.0);
    const auto arrangement = hexText(arrangementHashOf(p));
    const auto words = juce::String::fromUTF8(p.analysis.wordsText().c_str());
    const auto summaryLine = juce::String::fromUTF8(p.summaryText().c_str());
    {
        const juce::ScopedLock lock(stateLock);
        ++performanceGeneration;
        // The processor keeps a copy of its own, since the original goes to the engine at the end.
        performance = std::make_unique<CapturedPerformance>(p);
        arrangementText = summaryLine;
        arrangementSnapshot = p.options;
        hasArrangementSnapshot = true;

        timeline = TimelineDisplay{};
        timeline.sampleRate = p.sampleRate;
        timeline.lengthSamples = p.analysis.length;
        timeline.notes = p.analysis.notes;
        timeline.wordsText = words;

        summary = VocalSummary{};
        summary.durationSeconds = static_cast<double>(p.analysis.length) / rate;
        summary.keyScaleText = juce::String(noteName(p.key.root)) + " " + scaleName(p.key.scale);
        // The detected key is shown only where notes were really sung. The double modulo brings
        // negative roots into 0 to 11: -1 becomes 11, and so does -13.
        if (!p.fromTypedLyrics && !p.analysis.notes.empty())
            summary.keyText = juce::String(noteName(((p.detectedKey.root % 12) + 12) % 12))
                              + (isMinorScale(p.detectedKey.scale) ? " MINOR" : " MAJOR");
        summary.phraseCount = static_cast<std::int32_t>(p.analysis.phrases.size());
        summary.noteCount = static_cast<std::int32_t>(p.analysis.notes.size());
        summary.typed = p.fromTypedLyrics;
        summary.wordsText = words;
        // Without new samples the outline is drawn from the stored vocal, so a rearrangement does
        // not blank it. That read needs the lock held here.
        summary.peaks = peakBins(samples != nullptr ? *samples : learnedVocal);

        // The loop runs over the processor's slots and indexes the performance's takes with the
        // same number, so a performance must bring at least that many takes.
        for (std::size_t t = 0; t < takeSegments.size(); ++t)
        {
            takeSegments[t] = p.takes[t].segments;
            timeline.takeValues[t] = static_cast<std::int32_t>(p.takes[t].segments.size());
        }
        arrangementHash = arrangement;
    }
    // The CTL1 text and frame bytes are built from a copy of the kept analysis, outside the lock.
    std::unique_ptr<VocalAnalysis> kept;
    std::uint64_t keptGeneration = 0;
    bool textsKept = false;
    {
        const juce::ScopedLock lock(stateLock);
        if (analysis != nullptr)
        {
            kept = std::make_unique<VocalAnalysis>(*analysis);
            keptGeneration = analysisGeneration;
            // The saved texts carry the generation of the analysis they were made from; if it
            // matches, a mere rearrangement skips building them again.
            textsKept = savedTimeline.generation == analysisGeneration;
        }
    }
    const auto timelineText = hexText(timelineHashOf(kept.get()));
    {
        const juce::ScopedLock lock(stateLock);
        timelineHash = timelineText;
    }
    // The saved state's Timeline texts of a new analysis (after learning or a restore), made here
    // on the worker so that the host's next save need not wait for them; short of memory, that
    // save makes them.
    if (kept != nullptr && !textsKept)
    {
        try
        {
            keepTimelineTexts(*kept, keptGeneration);
        }
        catch (const std::bad_alloc&)
        {
        }
    }

    if (samples != nullptr)
    {
        leadAudio.publishCopy(*samples);
        stopAudition();
        leadLength.store(static_cast<std::int64_t>(samples->size()));
    }
    else if (leadLength.load() < 1 || p.fromTypedLyrics)
    {
        // Converts the length from the performance's rate to the host's: 88200 samples at 44100 Hz
        // become 96000 at 48000 Hz. This branch serves typed lyrics and the case where no lead
        // length is set; otherwise the real lead's length stands.
        leadLength.store(static_cast<std::int64_t>(static_cast<double>(p.analysis.length) * sampleRate / rate));
    }
    // Must stay last: the move empties the pointer, and every use of p above depends on the object
    // still being held here.
    engine.setPerformance(std::move(given));
}

// Arranges the kept analysis again with the present settings, without analysing audio. The
// analysis is copied under the lock so that the slow arranging does not block other threads, and a
// null result leaves the current performance in place.
void TorvaluneProcessor::updateArrangementJob()
{
    std::unique_ptr<VocalAnalysis> kept;
    std::int64_t start = 0;
    bool onlyLyrics = false;
    std::uint64_t generation = 0;
    {
        const juce::ScopedLock lock(stateLock);
        if (analysis == nullptr)
            return;
        kept = std::make_unique<VocalAnalysis>(*analysis);
        generation = analysisGeneration;
        start = hostStart;
        onlyLyrics = lyricsOnly;
    }
    const auto request = makeArrangementRequest();
    // Typed lyrics replace the analysis only when there is no sung vocal behind it and the text is
    // not empty. Otherwise the analysis is used, and the typed text still travels in the request.
    auto made = onlyLyrics && !request.typedLyrics.empty()
                    ? performanceFromTypedLyrics(request.typedLyrics, sampleRate, request)
                    : performanceFromAnalysis(*kept, request, true);
    if (made == nullptr)
        return;
    // Has to be set before the next call, which takes the object away.
    made->hostStart = start;
    setPerformance(std::move(made));
    const juce::ScopedLock lock(stateLock);
    // Keeps the status line as it is when the warning belongs to this analysis or a later one.
    // With a warning at generation 4, an update of analysis 4 stays silent and one of analysis 5
    // reports.
    if (restoreWarningGeneration != 0 && generation <= restoreWarningGeneration)
        return;
    setStatus(juce::String("Arrangement updated (") + choirStyle(request.style).name + ").");
}

// Empties the stored state first, then the engine, then the renders and the published audio. The
// engine calls sit between two locked blocks, so stateLock is not held during them.
void TorvaluneProcessor::clearLearnedVocal()
{
    {
        const juce::ScopedLock lock(stateLock);
        analysis.reset();
        // Raising the generation marks whatever was made from the old analysis as out of date,
        // such as the saved timeline texts that setPerformance compares.
        ++analysisGeneration;
        hasArrangementSnapshot = false;
        arrangementText.clear();
        timeline = TimelineDisplay{};
        vocalFile.clear();
        summary = VocalSummary{};
        learnedVocal.clear();
        studioVocalTrim = 0;
        // The saved lead belongs to the vocal that is forgotten: a later save must not bring it back.
        studioVocal.clear();
        studioVocalStart = 0;
        performance.reset();
    }
    engine.setPerformance(nullptr);
    engine.adoptPhraseCache(nullptr);
    {
        const juce::ScopedLock lock(stateLock);
        currentStudioRender.reset();
        currentStudioSerial = 0;
        keptRenders.clear();
        exportFiles.clear();
    }
    exportState.store(0);
    studioState.store(0);
    stopAudition();
    // Zero also tells setPerformance that no lead is present, so the next performance without
    // samples sets the length from its own analysis.
    leadLength.store(0);
    leadAudio.publish(std::make_unique<std::vector<float>>());
    alignState.store(kAlignNone);
    setStatus("The learned vocal is cleared.");
}

// The offsets exist twice, in the processor and in the engine, and both must be reset or they
// would disagree.
void TorvaluneProcessor::resetSingerOffsets()
{
    {
        const juce::ScopedLock lock(stateLock);
        singerOffsets.fill({0.0f, 0.0f});
    }
    engine.resetSingerOffsets();
}

juce::String TorvaluneProcessor::getArrangementHash() const
{
    const juce::ScopedLock lock(stateLock);
    return arrangementHash;
}

juce::String TorvaluneProcessor::getTimelineHash() const
{
    const juce::ScopedLock lock(stateLock);
    return timelineHash;
}

VocalSummary TorvaluneProcessor::copySummary() const
{
    const juce::ScopedLock lock(stateLock);
    return summary;
}

// setPerformance raises this number by one each time; clearLearnedVocal leaves it unchanged, so it
// does not signal that a performance is gone.
std::uint64_t TorvaluneProcessor::getPerformanceGeneration() const
{
    const juce::ScopedLock lock(stateLock);
    return performanceGeneration;
}

} // namespace torvalune
