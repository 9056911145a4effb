/*
 * Turns a captured vocal into a finished analysis by running the samples through the analyser
 * twice and then repairing the result. The first pass writes into streaming_, and only the formant
 * scale it leads to is carried into the second pass, which fills a fresh result. The clean-up
 * functions then rewrite that result's notes and events, using its frames as the evidence for
 * pitch, vowels and loudness. Their order matters: notes are segmented before their statistics are
 * taken, and events are sorted and given durations before short fricatives and vowels are judged
 * by length.
 */
#include "analysis/analyser/CaptureAnalyser.h"

#include "settings/PhonemeTable.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace torvalune {
namespace {

constexpr std::uint8_t kS = 29, kZ = 25, kSH = 30, kZH = 26, kB = 33, kD = 34, kG = 35, kP = 36,
                       kT = 37, kK = 38;

// Fractional MIDI pitch: 440 Hz gives 69 and 220 Hz gives 57. The floor of 1e-6 keeps the
// logarithm finite for an unvoiced frame with f0 of 0.
float midiOf(float hz) noexcept
{
    return 12.0f * std::log2(std::max(hz, 1e-6f) / 440.0f) + 69.0f;
}

std::int64_t endOf(const SungNote& note) noexcept
{
    return note.start + note.length;
}

// Narrows a 64-bit sample count by clamping, so a negative or huge span cannot wrap into a
// misleading length.
std::int32_t toLength(std::int64_t samples) noexcept
{
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(samples, 0, 0x7fffffff));
}

std::uint8_t classOf(std::uint8_t phoneme) noexcept
{
    return static_cast<std::uint8_t>(phonemeInfo(phoneme).phonemeClass);
}

bool isFricativeClass(std::uint8_t cls) noexcept
{
    return cls == 6 || cls == 7 || cls == 8;
}

// The element at position len / 2 of the sorted values (the upper median of an even count).
float medianOf(std::vector<float>& scratch) noexcept
{
    // scratch must not be empty, and it is reordered in place, so callers fill it with a copy. For
    // {3, 1, 2, 4} the element at index 2 is 3.
    const auto middle = scratch.begin() + static_cast<std::ptrdiff_t>(scratch.size() / 2);
    std::nth_element(scratch.begin(), middle, scratch.end());
    return *middle;
}

// Frame range [first, last) covered by samples [start, start + length).
void frameRange(const VocalAnalysis& a, std::int64_t start, std::int64_t length, std::int64_t& first,
                std::int64_t& last) noexcept
{
    // Both ends round down: with hop 256, start 1000 and length 1000 give frames 3 to 6. A span
    // inside one hop can give no frames, and first may lie beyond last when the frames run out, so
    // callers must cope with an empty range.
    const std::int64_t hop = std::max(1, a.hop);
    first = start / hop;
    last = std::min<std::int64_t>((start + length) / hop, static_cast<std::int64_t>(a.frames.size()));
}

} // namespace

// Works in two passes, because dropping a note can bring two notes of equal pitch together. The
// notes are taken by value since absorbing a short note changes the next one before it is tested
// itself, so a chain of short notes can add up to one that is long enough to keep.
std::vector<SungNote> cleanShortNotes(std::vector<SungNote> notes, double rate)
{
    const auto minGap = static_cast<std::int64_t>(0.07 * rate);
    const auto wobbleLen = static_cast<std::int64_t>(0.13 * rate);
    std::vector<SungNote> kept;
    for (std::size_t i = 0; i < notes.size(); ++i)
    {
        SungNote& note = notes[i];
        const bool hasNext = i + 1 < notes.size();
        // This can drop a note longer than 70 ms. At 48000 Hz a separately started note of 5000
        // samples passes minGap (3360) but is under wobbleLen (6240), so it goes if the next note
        // is joined and one semitone away.
        const bool wobble = note.joined == 0 && note.length < wobbleLen && hasNext && notes[i + 1].joined != 0
                            && std::abs(notes[i + 1].pitch - note.pitch) == 1;
        if (note.length >= minGap && !wobble)
        {
            kept.push_back(note);
            continue;
        }
        if (hasNext)
        {
            SungNote& next = notes[i + 1];
            // The gap runs from the end of this note to the next start. A note 0 to 2000 before
            // one at 2100 with length 9000 leaves 100, so the next note becomes start 0, length
            // 11100: its end stays put and it inherits how the phrase was entered. Across a wider
            // gap the short note just disappears.
            if (next.start - note.length - note.start < minGap)
            {
                next.length = toLength(next.length + (next.start - note.start));
                next.start = note.start;
                next.joined = note.joined;
            }
        }
    }

    std::vector<SungNote> joined;
    for (const SungNote& note : kept)
    {
        // Only a joined note is merged; the same pitch started anew stays a separate note. The
        // merged length also covers the small gap between the two.
        if (!joined.empty() && note.joined != 0 && note.pitch == joined.back().pitch
            && note.start - endOf(joined.back()) < minGap)
        {
            joined.back().length = toLength(endOf(note) - joined.back().start);
            continue;
        }
        joined.push_back(note);
    }
    return joined;
}

// Splits the notes into runs of closely joined neighbours and tests each run for trill behaviour.
// A run that passes is segmented again from the frames' pitch; the others are copied unchanged, so
// the output keeps the time order of the input.
std::vector<SungNote> regroupTrills(const std::vector<SungNote>& notes, const VocalAnalysis& a)
{
    const double rate = a.sampleRate;
    const std::int32_t hop = std::max(1, a.hop);
    const auto minGap = static_cast<std::int64_t>(0.07 * rate);
    // Window and run lengths are in frames. At 48000 Hz with hop 480, 0.22 s is 22 frames, and the
    // | 1 makes it 23 so that the median window has the same reach on both sides.
    const std::int32_t medianLen = std::max<std::int32_t>(3, static_cast<std::int32_t>(std::round(0.22 * rate / hop))) | 1;
    const auto shortLen = static_cast<std::int64_t>(0.16 * rate);
    const std::int32_t minRun = std::max<std::int32_t>(2, static_cast<std::int32_t>(std::round(0.06 * rate / hop)));

    std::vector<SungNote> out;
    std::vector<float> track;
    std::vector<float> filtered;
    std::vector<float> scratch;
    const std::size_t n = notes.size();
    std::size_t p = 0;
    while (p < n)
    {
        std::size_t q = p;
        // A run grows while at least one note of each neighbouring pair is short, so two long
        // notes in a row end it even when they are joined.
        while (q + 1 < n && notes[q + 1].joined != 0 && notes[q + 1].start - endOf(notes[q]) < minGap
               && (notes[q].length < shortLen || notes[q + 1].length < shortLen))
            ++q;

        std::int32_t shortCount = 0;
        std::int32_t lo = notes[p].pitch;
        std::int32_t hi = notes[p].pitch;
        std::int32_t turns = 0;
        for (std::size_t j = p; j <= q; ++j)
        {
            shortCount += notes[j].length < shortLen ? 1 : 0;
            lo = std::min(lo, notes[j].pitch);
            hi = std::max(hi, notes[j].pitch);
            // A turn is a return to the same pitch over a short different note. Short notes 60 62
            // 60 62 give two turns and count as a trill; a single ornament 60 62 60 gives one and
            // is left alone.
            if (j + 2 <= q && notes[j].pitch == notes[j + 2].pitch && notes[j + 1].pitch != notes[j].pitch
                && notes[j + 1].length < shortLen)
                ++turns;
        }

        bool regrouped = false;
        if (shortCount > 1 && turns > 1 && hi - lo <= 3)
        {
            std::int64_t first = 0;
            std::int64_t last = 0;
            frameRange(a, notes[p].start, notes[q].length + (notes[q].start - notes[p].start), first, last);
            track.clear();
            // Frames without a usable pitch repeat the last value, beginning with the first note's
            // pitch, so the track has one value per frame and no false jumps to zero.
            float value = static_cast<float>(notes[p].pitch);
            for (std::int64_t f = first; f < last; ++f)
            {
                const AnalysisFrame& frame = a.frames[static_cast<std::size_t>(f)];
                if (frame.f0 > 30.0f)
                    value = midiOf(frame.f0) - static_cast<float>(frame.tuningOffset) * 0.0001f;
                track.push_back(value);
            }
            // With less than one full median window there is too little to filter, and the run is
            // kept as it was.
            if (static_cast<std::int32_t>(track.size()) >= medianLen)
            {
                regrouped = true;
                const auto len = static_cast<std::int64_t>(track.size());
                const std::int64_t half = medianLen / 2;
                filtered.resize(track.size());
                for (std::int64_t i = 0; i < len; ++i)
                {
                    // The window is cut off at the ends of the track: with half 11, the first
                    // frame uses 12 values.
                    scratch.assign(track.begin() + std::max<std::int64_t>(0, i - half),
                                   track.begin() + std::min(len, i + half + 1));
                    filtered[static_cast<std::size_t>(i)] = medianOf(scratch);
                }

                // s and e count from the run's first frame, so first is added back before
                // converting to samples; starts therefore land on hop boundaries. Fields not set
                // here, such as level, come from the run's first note. A median of 60.3 gives
                // pitch 60 and about 30 cents.
                auto emitSegment = [&](std::int64_t s, std::int64_t e) {
                    scratch.assign(filtered.begin() + s, filtered.begin() + e);
                    const float m = medianOf(scratch);
                    SungNote note = notes[p];
                    note.start = (s + first) * hop;
                    note.length = toLength((e - s) * hop);
                    note.pitch = static_cast<std::int32_t>(std::round(m));
                    note.cents = (m - static_cast<float>(note.pitch)) * 100.0f;
                    note.joined = s > 0 ? 1 : notes[p].joined;
                    // Two segments can round to the same semitone. s > 0 guarantees that the last
                    // output note belongs to this run, because the segment at 0 is pushed first,
                    // so a note from an earlier run is not extended.
                    if (s > 0 && !out.empty() && out.back().pitch == note.pitch)
                    {
                        out.back().length = toLength(endOf(note) - out.back().start);
                        return;
                    }
                    out.push_back(note);
                };

                float reference = filtered[0];
                std::int64_t count = 0;
                std::int64_t segmentStart = 0;
                for (std::int64_t i = 1; i < len; ++i)
                {
                    const float v = filtered[static_cast<std::size_t>(i)];
                    if (std::fabs(v - reference) > 0.6f)
                    {
                        // A new segment needs minRun frames in a row away from the reference; one
                        // frame back within 0.6 semitones resets the count. The change is dated to
                        // the first of them: i = 40 with count 6 gives frame 35.
                        if (++count >= minRun)
                        {
                            const std::int64_t change = i - count + 1;
                            emitSegment(segmentStart, change);
                            segmentStart = change;
                            reference = v;
                            count = 0;
                        }
                    }
                    else
                    {
                        count = 0;
                        // The reference follows slowly, so gradual drift in tuning does not build
                        // up into a false note change.
                        reference = 0.97f * reference + 0.03f * v;
                    }
                }
                if (segmentStart < len)
                    emitSegment(segmentStart, len);
            }
        }
        if (!regrouped)
            out.insert(out.end(), notes.begin() + static_cast<std::ptrdiff_t>(p),
                       notes.begin() + static_cast<std::ptrdiff_t>(q) + 1);
        p = q + 1;
    }
    return out;
}

void sortCaptureEvents(std::vector<PhonemeEvent>& events)
{
    // Stability matters: the duplicate rule below keeps the last of several equal starts, which
    // must mean the one reported last.
    std::stable_sort(events.begin(), events.end(),
                     [](const PhonemeEvent& x, const PhonemeEvent& y) { return x.start < y.start; });
    if (events.empty() || events.front().start > 0)
    {
        PhonemeEvent silence;
        silence.index = -1;
        silence.phoneme = 0;
        silence.phonemeClass = 0;
        silence.start = 0;
        silence.duration = 0;
        silence.strength = 0.0f;
        silence.confidence = 1.0f;
        events.insert(events.begin(), silence);
    }
    std::vector<PhonemeEvent> kept;
    kept.reserve(events.size());
    // Starts 0, 100, 100, 250 keep the second event at 100.
    for (std::size_t i = 0; i < events.size(); ++i)
        if (i + 1 == events.size() || events[i].start != events[i + 1].start)
            kept.push_back(events[i]);
    events = std::move(kept);
}

// Walks forward, letting each decision see the classes and durations already changed before it.
// Absorbed events get duration -1 and are erased after the loop, so the indices stay valid during
// it.
void shortFricativesToStops(std::vector<PhonemeEvent>& events, double rate)
{
    const auto maxFricative = static_cast<std::int32_t>(0.05 * rate);
    const auto shortFricative = static_cast<std::int32_t>(0.03 * rate);
    for (std::size_t i = 0; i < events.size(); ++i)
    {
        PhonemeEvent& e = events[i];
        if (!isFricativeClass(e.phonemeClass) || e.duration > maxFricative)
            continue;
        // The previous event still present: one marked for removal has been absorbed already
        // and must not absorb (or count as) anything.
        std::ptrdiff_t previous = static_cast<std::ptrdiff_t>(i) - 1;
        while (previous >= 0 && events[static_cast<std::size_t>(previous)].duration < 0)
            --previous;
        const bool nextVoiced = i + 1 < events.size() && phonemeInfo(events[i + 1].phoneme).voiced != 0;
        const bool atStart = previous < 0 || events[static_cast<std::size_t>(previous)].phonemeClass == 0;
        if (previous >= 0)
        {
            PhonemeEvent& prev = events[static_cast<std::size_t>(previous)];
            // The limit applies to the length already grown: at 48000 Hz a fricative of 1200
            // samples absorbs one of 1000, and at 2200 it is over 1440 and absorbs no more.
            if (isFricativeClass(prev.phonemeClass) && prev.duration <= shortFricative)
            {
                prev.duration += e.duration;
                e.duration = -1;
                continue;
            }
        }
        // With neither a voiced sound after it nor silence or the start before it, the short
        // fricative stays as it is.
        if (nextVoiced || atStart)
        {
            // Unless its class is 6, a kS between voiced sounds at 48000 Hz becomes kD at 1000
            // samples but kT at 2000. After silence it becomes kT at either length.
            const bool voicedStop = e.phonemeClass == 6 || (e.duration < shortFricative && nextVoiced && !atStart);
            if (e.phoneme == kS || e.phoneme == kZ)
                e.phoneme = voicedStop ? kD : kT;
            else if (e.phoneme == kZH || e.phoneme == kSH)
                e.phoneme = voicedStop ? kG : kK;
            else
                e.phoneme = voicedStop ? kB : kP;
            // The next event tests this class, so a new stop is no longer taken for a fricative
            // that can absorb it.
            e.phonemeClass = classOf(e.phoneme);
        }
    }
    std::erase_if(events, [](const PhonemeEvent& e) { return e.duration < 0; });
}

// Lets the frames under each event of class 2 or 3 vote for a vowel row, once over the whole event
// and separately near its start and end. The whole vote picks the plain vowel; the other two can
// replace it with a diphthong.
void resolveVowels(VocalAnalysis& a)
{
    const auto minDiphthong = static_cast<std::int32_t>(0.12 * a.sampleRate);
    for (PhonemeEvent& e : a.events)
    {
        if (e.phonemeClass != 2 && e.phonemeClass != 3)
            continue;
        std::int64_t first = 0;
        std::int64_t last = 0;
        frameRange(a, e.start, e.duration, first, last);
        const std::int64_t n = last - first;
        // An event that covers no frames keeps its phoneme, formants and confidence.
        if (n < 1)
            continue;
        double whole[kVowelRowCount] = {};
        double early[kVowelRowCount] = {};
        double late[kVowelRowCount] = {};
        double f1 = 0.0, f2 = 0.0, f3 = 0.0;
        for (std::int64_t f = first; f < last; ++f)
        {
            const AnalysisFrame& frame = a.frames[static_cast<std::size_t>(f)];
            const double position = static_cast<double>(f - first) / static_cast<double>(std::max<std::int64_t>(1, n));
            for (int j = 0; j < 3; ++j)
            {
                // A row outside the table is a slot without a vote.
                const std::uint8_t row = frame.vowelRows[j];
                if (row >= kVowelRowCount)
                    continue;
                const double weight = frame.vowelWeights[j];
                // Louder frames count more, and the 0.2 lets silent ones still count a little:
                // weight 0.5 adds 0.5 at loudness 0.8 and 0.1 at loudness 0. For 10 frames, 0 to 3
                // also vote early and 8 and 9 late.
                whole[row] += (frame.loudness + 0.2) * weight;
                if (position < 0.4)
                    early[row] += weight;
                if (position > 0.7)
                    late[row] += weight;
            }
            f1 += frame.f1;
            f2 += frame.f2;
            f3 += frame.f3;
        }
        auto argmax = [](const double* votes) {
            int best = 0;
            // Ties go to the lower row, and so does an empty tally, which gives row 0.
            for (int r = 1; r < kVowelRowCount; ++r)
                if (votes[r] > votes[best])
                    best = r;
            return best;
        };
        const int best = argmax(whole);
        const int startRow = argmax(early);
        const int endRow = argmax(late);
        std::uint8_t phoneme = phonemeForFormantRow(best);
        // Only the listed movements make a diphthong. Any other change of row, or a shorter event,
        // keeps the vowel of the whole vote.
        if (startRow != endRow && e.duration > minDiphthong)
        {
            const bool endFront = endRow == 6 || endRow == 7;
            const bool endBack = endRow == 8 || endRow == 9 || endRow == 10;
            if (startRow <= 2 && endFront)
                phoneme = 13; // AY
            else if (startRow <= 2 && endBack)
                phoneme = 14; // AW
            else if (startRow == 4 && endFront)
                phoneme = 15; // EY
            else if ((startRow == 3 || startRow == 8) && endFront)
                phoneme = 16; // OY
        }
        e.phoneme = phoneme;
        e.phonemeClass = classOf(phoneme);
        e.f1 = static_cast<float>(f1 / static_cast<double>(n));
        e.f2 = static_cast<float>(f2 / static_cast<double>(n));
        e.f3 = static_cast<float>(f3 / static_cast<double>(n));
        double total = 0.0;
        for (double v : whole)
            total += v;
        // The winning row's share of the whole vote, for example 6 of 8 gives 0.75; a diphthong
        // carries the share of that single row too.
        e.confidence = total > 0.0 ? static_cast<float>(whole[best] / total) : 0.0f;
    }
}

// Replaces the provisional cents and level with means over voiced frames. A note without voiced
// frames keeps the values it had.
void noteStatistics(VocalAnalysis& a)
{
    for (SungNote& note : a.notes)
    {
        std::int64_t first = 0;
        std::int64_t last = 0;
        frameRange(a, note.start, note.length, first, last);
        std::int32_t voicedCount = 0;
        std::int32_t vibratoCount = 0;
        double cents = 0.0, loudness = 0.0, rate = 0.0, depth = 0.0;
        for (std::int64_t f = std::max<std::int64_t>(0, first); f < last; ++f)
        {
            const AnalysisFrame& frame = a.frames[static_cast<std::size_t>(f)];
            if (!(frame.f0 > 0.0f))
                continue;
            ++voicedCount;
            cents += (midiOf(frame.f0) - static_cast<float>(note.pitch)) * 100.0;
            loudness += frame.loudness;
            if (frame.vibratoRate > 0.0f && frame.vibratoDepth > 3.0f)
            {
                ++vibratoCount;
                rate += frame.vibratoRate;
                depth += frame.vibratoDepth;
            }
        }
        if (voicedCount > 0)
        {
            note.cents = static_cast<float>(cents / voicedCount);
            note.level = static_cast<float>(loudness / voicedCount);
        }
        // The integer division sets the bar: of 10 voiced frames, more than 2 must carry vibrato.
        // With no voiced frames the test is 0 > 0, so nothing is divided by zero and the rates
        // stay as they were.
        if (vibratoCount > voicedCount / 4)
        {
            note.vibratoRate = static_cast<float>(rate / vibratoCount);
            note.vibratoDepth = static_cast<float>(depth / vibratoCount);
        }
    }
}

// collector_ keeps a pointer to streaming_ inside this same object, which is why the class must
// not be copied.
CaptureAnalyser::CaptureAnalyser(double sampleRate) : sampleRate_(sampleRate), collector_(streaming_)
{
    analyser_.prepare(sampleRate);
    streaming_.sampleRate = sampleRate;
    streaming_.hop = analyser_.hop();
}

void CaptureAnalyser::feed(const float* samples, std::int32_t captured)
{
    if (samples == nullptr)
        return;
    // A captured count below consumed_ does nothing. With 10000 samples two blocks are analysed,
    // consumed_ becomes 8192 and 1808 samples wait.
    while (captured >= consumed_ && captured - consumed_ >= kBlockSize)
    {
        analyser_.process(samples + consumed_, kBlockSize, &collector_);
        consumed_ += kBlockSize;
    }
}

VocalAnalysis CaptureAnalyser::finish(const float* samples, std::int32_t count)
{
    VocalAnalysis result;
    if (samples == nullptr)
        count = 0;
    count = std::max(0, count);

    while (consumed_ < count)
    {
        analyser_.process(samples + consumed_, std::min(count - consumed_, kBlockSize), &collector_);
        // Comparing the remainder, not consumed_ + kBlockSize, avoids overflow for counts near the
        // 32-bit limit.
        consumed_ = count - consumed_ > kBlockSize ? consumed_ + kBlockSize : count;
    }

    // The learned scale is read before the reset, and the second pass then starts again at the
    // first sample.
    analyser_.setFrozenFormantScale(analyser_.formantScale());
    analyser_.reset();

    const double rate = analyser_.sampleRate();
    result.sampleRate = rate;
    result.hop = analyser_.hop();

    CollectorSink sink(result);
    for (std::int32_t at = 0; at < count; at += kBlockSize)
        analyser_.process(samples + at, std::min(kBlockSize, count - at), &sink);

    // Silence is run through after the capture so that the latency is flushed and the last sounds
    // can end. It counts in result.length: at 48000 Hz it is the latency plus 16800 samples.
    const std::int32_t tail = analyser_.latency() + static_cast<std::int32_t>(0.35 * rate);
    const std::vector<float> zeros(static_cast<std::size_t>(std::max(0, tail)), 0.0f);
    analyser_.process(zeros.data(), tail, &sink);
    result.length = static_cast<std::int64_t>(count) + tail;

    // The sink closes a note only when another note call comes. This must precede cleanShortNotes,
    // which would drop a length of 0 as too short.
    if (!result.notes.empty() && result.notes.back().length == 0)
    {
        SungNote& last = result.notes.back();
        last.length = toLength(std::max<std::int64_t>(1, result.length - last.start));
    }

    result.notes = cleanShortNotes(std::move(result.notes), rate);
    result.notes = regroupTrills(result.notes, result);

    // Phrases are rebuilt after each event step because sorting, merging and new phonemes change
    // what they were built from. stampVowels comes last, once notes and vowels are final.
    sortCaptureEvents(result.events);
    result.rebuildPhrases();
    shortFricativesToStops(result.events, rate);
    result.rebuildPhrases();
    resolveVowels(result);
    result.rebuildPhrases();
    noteStatistics(result);
    result.stampVowels();
    return result;
}

std::unique_ptr<CaptureAnalyser> makeCaptureAnalyser(double sampleRate)
{
    return std::make_unique<CaptureAnalyser>(sampleRate);
}

void destroyCaptureAnalyser(std::unique_ptr<CaptureAnalyser>& analyser) noexcept
{
    analyser.reset();
}

VocalAnalysis analyseVocal(const float* samples, std::int32_t count, double sampleRate)
{
    // Nothing has been consumed, so finish runs the learning pass over the whole buffer itself
    // before the second one.
    CaptureAnalyser analyser(sampleRate);
    return analyser.finish(samples, count);
}

} // namespace torvalune
