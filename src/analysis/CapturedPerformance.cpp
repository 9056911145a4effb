/*
 * Turns one lead performance, sung or typed, into everything the choir needs: key, chords, four
 * written takes and the time windows for copies of the lead. The four makers differ only in where
 * the analysis comes from; they store rate and options, put typed words on where asked, and then
 * call arrange. The steps of arrange build on each other: key before chords, chords before takes.
 * Key detection and windows read the notes as sung, while implied chords and takes read the
 * harmony line, which may have its runs merged.
 */
#include "analysis/CapturedPerformance.h"

#include "analysis/analyser/CaptureAnalyser.h"
#include "analysis/partwriter/ChordVoicer.h"
#include "analysis/theory/ChordsForMelody.h"
#include "analysis/theory/KeyDetection.h"
#include "analysis/partwriter/TakeWriter.h"
#include "analysis/lyrics/TypedLyrics.h"

#include <algorithm>
#include <cmath>
#include <locale>
#include <sstream>

namespace torvalune {

namespace {

// Fractions of a sample are cut off, not rounded: 0.3 s at 11025 Hz is 3307.5 and gives 3307.
std::int64_t samplesOf(double seconds, double rate) noexcept
{
    return static_cast<std::int64_t>(std::trunc(seconds * rate));
}

// The notes of the list that start inside [phrase start, phrase end), in list order.
template <typename Visit>
void forNotesInPhrase(const std::vector<SungNote>& notes, const Phrase& phrase, Visit&& visit)
{
    for (const SungNote& n : notes)
        if (n.start >= phrase.start && n.start < phrase.end)
            visit(n);
}

// The start of the tail that a copy repeats: the first attack among the notes that start at or
// after limit, else the first of them. False when there is none.
bool tailStart(const std::vector<SungNote>& notes, const Phrase& phrase, std::int64_t limit,
               std::int64_t& start)
{
    // When this returns false, start has not been written, so callers must test the result before
    // they use it.
    bool any = false;
    bool attack = false;
    forNotesInPhrase(notes, phrase, [&](const SungNote& n) {
        // The visitor cannot end the loop, so once an attack is found the remaining notes are
        // skipped here.
        if (n.start < limit || attack)
            return;
        if (!any)
        {
            any = true;
            start = n.start;
        }
        // An attack replaces a joined note taken earlier as the fallback, so a copy begins on a
        // fresh onset where the tail has one.
        if (n.joined == 0)
        {
            attack = true;
            start = n.start;
        }
    });
    return any;
}

} // namespace

const char* chordSourceName(std::uint8_t source) noexcept
{
    switch (source)
    {
        case kChordsImplied: return "implied by melody (key / scale fallback)";
        case kChordsTyped: return "typed chord list";
        case kChordsRecorded: return "recorded MIDI chords";
        default: return "side-chain detection";
    }
}

// Walks the notes once and compares each joined note with the last one kept, not with its direct
// neighbour. A whole run therefore collapses into its first note, whose pitch stays. A note with
// joined at 0 is kept, and so is the first note of the list even if it is joined.
std::vector<SungNote> mergeRunNotes(const std::vector<SungNote>& notes, double sampleRate)
{
    const std::int64_t a = samplesOf(0.12, sampleRate);
    std::vector<SungNote> out;
    out.reserve(notes.size());
    for (std::size_t i = 0; i < notes.size(); ++i)
    {
        const SungNote& note = notes[i];
        const std::int64_t end = note.start + note.length;
        // A note counts only up to the start of the next one. With starts 0 and 4000 and a length
        // of 9000 the effective length is 4000, which is below the 5760 samples of 0.12 s at 48
        // kHz.
        const std::int64_t effective =
            i + 1 < notes.size() ? std::min(end, notes[i + 1].start) - note.start : note.length;
        if (note.joined != 0 && !out.empty())
        {
            SungNote& last = out.back();
            // Negative when the two notes overlap, which also passes the gap test.
            const std::int64_t gap = note.start - (last.start + last.length);
            if (gap < a && (effective < a || note.pitch == last.pitch))
            {
                // The maximum keeps an absorbed note that ends early from shortening the kept one.
                // A note at 1000 with length 5000 that absorbs one from 6000 to 8000 gets length
                // 7000.
                last.length = static_cast<std::int32_t>(
                    std::max<std::int64_t>(last.length, end - last.start));
                continue;
            }
        }
        out.push_back(note);
    }
    return out;
}

void CapturedPerformance::arrange()
{
    const double R = analysis.sampleRate;
    const std::vector<SungNote>& notes = analysis.notes;

    harmonyNotes = options.copyRuns ? notes : mergeRunNotes(notes, R);

    // Chord inference and the part writer see the harmony line; key detection and the windows
    // the notes as sung.
    VocalAnalysis working = analysis;
    // Only the copy gets the harmony line; analysis keeps the sung notes for the windows and the
    // summary.
    working.notes = harmonyNotes;

    std::uint16_t detectedMask = 0;
    const KeyEstimate estimate = detectKeyFromNotes(notes, R, &detectedMask);
    detectedKey.root = estimate.root;
    detectedKey.scale = estimate.scale;
    detectedKeyConfidence = estimate.confidence;
    // Without notes the detected key falls back to a default Key, whatever the estimate holds.
    if (notes.empty())
        detectedKey = Key{};

    // A given key counts as certain and leaves uncertainNotes unwritten, so that mask stays 0 on a
    // fresh performance. The detected key is still kept beside it.
    if (options.key >= 0)
    {
        key.root = options.key;
        key.scale = options.scale;
        keyConfidence = 1.0f;
    }
    else
    {
        key = detectedKey;
        uncertainNotes = detectedMask;
        keyConfidence = detectedKeyConfidence;
    }

    // Recorded chords win over typed ones, and typed ones over chords implied by the melody. A
    // typed text that parses to nothing falls through to the implied chords.
    const std::vector<Chord> typed = parseChordList(options.typedChords);
    if (!options.recordedChords.empty())
    {
        chords = options.recordedChords;
        chordSource = kChordsRecorded;
        chordConfidence = 1.0f;
    }
    else if (!typed.empty())
    {
        // The length passed on is at least 1, even for an empty analysis. The last argument is the
        // start of the first sung note, or 0 without notes.
        chords = chordsFromList(typed, options.secondsPerChord, std::max<std::int64_t>(analysis.length, 1),
                                R, notes.empty() ? 0 : notes.front().start);
        chordSource = kChordsTyped;
        chordConfidence = 1.0f;
    }
    else
    {
        ImpliedChordResult implied = impliedChords(working, key, 1.1, uncertainNotes);
        chords = std::move(implied.events);
        chordSource = kChordsImplied;
        // Key confidence moves the result only between half and all of the fit: confidence 0.6 and
        // fit 0.5 give 0.8 * 0.5 = 0.4. Each implied chord then carries the same value.
        chordConfidence = (keyConfidence * 0.5f + 0.5f) * implied.fit;
        for (ChordEvent& c : chords)
            c.chord.confidence = chordConfidence;
    }

    ChordVoicer voicer;
    WrittenTakes written = writeTakes(voicer, working, chords, key, options.style, options.seed,
                                      options.conductor, options.divisi, options.density,
                                      options.melody);
    takes = std::move(written.takes);
    takeOrder = written.order;

    const std::int64_t pad = samplesOf(0.12, R);
    const std::int64_t maxTail = samplesOf(2.5, R);
    const std::int64_t minGap = samplesOf(0.5, R);
    const std::int64_t minTail = samplesOf(0.3, R);
    const std::int64_t minPhrase = samplesOf(0.2, R);
    const std::vector<Phrase>& phrases = analysis.phrases;

    // The lists are cleared before they are filled, so a second arrange does not append to the
    // windows of the first.
    gapWindows.clear();
    for (std::size_t i = 0; i < phrases.size(); ++i)
    {
        const Phrase& phrase = phrases[i];
        // The last phrase has no successor, so a start 10 s after the end of the analysis stands
        // in for one.
        const std::int64_t next =
            i + 1 < phrases.size() ? phrases[i + 1].start : analysis.length + samplesOf(10.0, R);
        // The room for a copy is the silence less 0.12 s on both sides, at most 2.5 s. At 48 kHz a
        // phrase ending at 100000 before one at 160000 leaves 60000 - 11520 = 48480 samples.
        const std::int64_t w = std::min(next - phrase.end - 2 * pad, maxTail);
        if (w < minGap)
            continue;
        std::int64_t s = 0;
        // Looking no further back than w keeps the tail short enough for the gap. With w = 48480
        // and a phrase end of 100000, a tail from 60000 gets delay 45760, so its copy runs from
        // 105760 to 145760.
        if (!tailStart(notes, phrase, phrase.end - w, s) || phrase.end - s < minTail)
            continue;
        // The copy starts 0.12 s after the phrase and ends at least 0.12 s before the next one.
        gapWindows.push_back({s, phrase.end, phrase.end - s + pad});
    }

    tailWindows.clear();
    for (const Phrase& phrase : phrases)
    {
        std::int64_t s = 0;
        // Unlike the gap windows, these ignore the silence that follows, so a phrase directly
        // before another one can still have a tail.
        if (!tailStart(notes, phrase, phrase.end - maxTail, s) || phrase.end - s < minTail)
            continue;
        tailWindows.push_back({s, phrase.end, 0});
    }

    phraseWindows.clear();
    std::vector<double> intervals;
    for (const Phrase& phrase : phrases)
    {
        // This state starts afresh for each phrase, so no interval spans the pause between two
        // phrases.
        bool any = false;
        std::int64_t first = 0;
        bool haveAttack = false;
        std::int64_t lastAttack = 0;
        forNotesInPhrase(notes, phrase, [&](const SungNote& n) {
            if (!any)
            {
                any = true;
                first = n.start;
            }
            // A joined note can open the phrase window but is not an onset for the interval
            // statistics.
            if (n.joined != 0)
                return;
            if (haveAttack)
            {
                const double seconds = static_cast<double>(n.start - lastAttack) / R;
                // Intervals outside 0.08 to 1.5 s are left out of the median, yet lastAttack still
                // moves on, so the next interval is measured from the latest attack.
                if (seconds > 0.08 && seconds < 1.5)
                    intervals.push_back(seconds);
            }
            haveAttack = true;
            lastAttack = n.start;
        });
        if (any && phrase.end - first >= minPhrase)
            phraseWindows.push_back({first, phrase.end, 0});
    }
    if (!intervals.empty())
    {
        std::sort(intervals.begin(), intervals.end());
        // For an even count this is the upper of the two middle values: 0.2, 0.3, 0.5 and 0.6 give
        // 0.5. With no intervals the member keeps the value it had.
        typicalNoteInterval = intervals[intervals.size() / 2];
    }
}

std::string CapturedPerformance::summaryText() const
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    // The lower bound of 1.0 on the rate prevents a division by zero.
    out << (fromTypedLyrics ? "Typed lyrics" : "Captured vocal") << ": "
        << static_cast<double>(analysis.length) / std::max(sampleRate, 1.0) << " s, "
        << analysis.notes.size() << " notes, " << analysis.syllables.size() << " syllables, "
        << analysis.phrases.size() << " phrases\n";
    // Percentages are cut, not rounded, so 0.999 shows as 99%.
    out << "Key " << keyName(key) << " (confidence "
        << static_cast<int>(keyConfidence * 100.0f) << "%), chords: "
        << chordSourceName(std::min<std::uint8_t>(chordSource, kChordsSideChain)) << " (confidence "
        << static_cast<int>(chordConfidence * 100.0f) << "%)\n";
    out << "Chords:";
    for (std::size_t i = 0; i < chords.size(); ++i)
    {
        // At most 24 chord names are printed; a longer list ends in dots.
        if (i == 24)
        {
            out << " ...";
            break;
        }
        out << ' ' << chordName(chords[i].chord);
    }
    out << "\nTakes:";
    // Takes are listed by their index plus one, not in the ranked takeOrder.
    for (std::size_t k = 0; k < takes.size(); ++k)
        out << "  " << (k + 1) << ": " << static_cast<int>(takes[k].score.total * 100.0f) << "%";
    out << "\nWords: " << analysis.wordsText();
    return out.str();
}

std::unique_ptr<CapturedPerformance> performanceFromAudio(const float* samples, int count,
                                                          double sampleRate,
                                                          const TakeOptions& options)
{
    auto p = std::make_unique<CapturedPerformance>();
    p->sampleRate = sampleRate;
    p->options = options;
    p->analysis = analyseVocal(samples, count, sampleRate);
    // Typed words must be on the analysis before arrange, which passes it on to the part writer.
    if (!options.typedLyrics.empty())
        applyTypedWords(p->analysis, options.typedLyrics);
    p->arrange();
    return p;
}

std::unique_ptr<CapturedPerformance> performanceFromCapture(const float* samples, int count,
                                                            double sampleRate,
                                                            const TakeOptions& options,
                                                            CaptureAnalyser& analyser)
{
    auto p = std::make_unique<CapturedPerformance>();
    p->sampleRate = sampleRate;
    p->options = options;
    // finish may be called only once per analyser, so an analyser can serve a single call of this
    // maker. The samples must be the buffer it was fed, from the first sample.
    p->analysis = analyser.finish(samples, count);
    if (!options.typedLyrics.empty())
        applyTypedWords(p->analysis, options.typedLyrics);
    p->arrange();
    return p;
}

std::unique_ptr<CapturedPerformance> performanceFromTypedLyrics(const std::string& text,
                                                                double sampleRate,
                                                                const TakeOptions& options)
{
    auto p = std::make_unique<CapturedPerformance>();
    p->sampleRate = sampleRate;
    p->options = options;
    // The text replaces any lyrics in the options, so the stored options agree with the analysis.
    // The words come in through analysisFromText, hence no applyTypedWords here.
    p->options.typedLyrics = text;
    p->fromTypedLyrics = true;
    p->analysis = analysisFromText(text, sampleRate, 0.5, 60);
    p->arrange();
    return p;
}

std::unique_ptr<CapturedPerformance> performanceFromAnalysis(const VocalAnalysis& analysis,
                                                             const TakeOptions& options,
                                                             bool applyWords)
{
    auto p = std::make_unique<CapturedPerformance>();
    p->sampleRate = analysis.sampleRate;
    p->options = options;
    p->analysis = analysis;
    // Phrases are rebuilt on the performance's own copy before arrange derives its windows from
    // them; the caller's analysis stays as it was.
    p->analysis.rebuildPhrases();
    if (applyWords && !options.typedLyrics.empty())
        applyTypedWords(p->analysis, options.typedLyrics);
    p->arrange();
    return p;
}

} // namespace torvalune
