/*
 * Turns sung notes into chords by three routes. Offline, the notes are cut into windows of
 * weighted pitch classes, the progression search picks a scale degree per window, and equal
 * neighbouring triads merge into events. A given chord list is instead laid out at a fixed step,
 * with no look at the melody. Live, a follower scores the key's seven triads for one pitch at a
 * time and carries its chord and degree over to the next call. All times are in samples.
 */
#include "analysis/theory/ChordsForMelody.h"

#include "analysis/theory/KeyDetection.h"

#include <algorithm>
#include <cmath>

namespace torvalune {
namespace {

// Maps the search's mean fit into 0..1.
float scaledFit(float meanFit) noexcept
{
    // A mean fit of 0.25 or less gives 0 and one of 0.7 or more gives 1. The 0.45 limit in
    // impliedChords therefore corresponds to a mean fit of about 0.45 as well.
    return std::clamp((meanFit - 0.25f) / 0.45f, 0.0f, 1.0f);
}

// Bit p of the mask stands for pitch class p; bits 12 and up are ignored.
bool holdsUncertainNote(const Chord& chord, std::uint16_t uncertainNotes) noexcept
{
    for (std::int32_t p = 0; p < 12; ++p)
        if (((uncertainNotes >> p) & 1u) != 0 && chordRoleOf(chord, p) >= 0)
            return true;
    return false;
}

} // namespace

std::vector<DegreeWindow> melodyWindows(const VocalAnalysis& analysis, double maxSpanSeconds)
{
    std::vector<DegreeWindow> windows;
    // Compared in double so that no span can overflow an integer conversion.
    const double maxSpan = std::trunc(maxSpanSeconds * analysis.sampleRate);
    std::int32_t prevPhrase = -1;
    for (const SungNote& note : analysis.notes)
    {
        std::int32_t phrase = -1;
        if (note.syllable >= 0 && static_cast<std::size_t>(note.syllable) < analysis.syllables.size())
            phrase = analysis.syllables[static_cast<std::size_t>(note.syllable)].phrase;
        const auto pc = static_cast<std::size_t>(pitchClass(note.pitch));
        const auto length = static_cast<float>(note.length);
        const std::int64_t noteEnd = note.start + note.length;

        // A joined note does not open a window on a phrase change, but it does once the span is
        // used up. The span counts from the window's first note: with 2 s at 48 kHz, a note
        // starting 96000 samples later opens the next window.
        const bool startsWindow = windows.empty()
            || static_cast<double>(note.start - windows.back().start) >= maxSpan
            || (phrase != prevPhrase && note.joined == 0);
        if (startsWindow)
        {
            // Windows abut: the previous one is stretched over a rest, or cut back under an
            // overlapping note, to end where this one starts.
            if (!windows.empty())
                windows.back().end = note.start;
            DegreeWindow window;
            window.start = note.start;
            window.end = noteEnd;
            // Only the bonus; the full length is added below for every note, so a first note of
            // 1000 samples weighs 1300.
            window.weight[pc] += 0.3f * length;
            windows.push_back(window);
        }
        DegreeWindow& last = windows.back();
        last.weight[pc] += length;
        last.end = std::max(last.end, noteEnd);
        prevPhrase = phrase;
    }
    return windows;
}

ImpliedChordResult impliedChords(const VocalAnalysis& analysis, const Key& key, double maxSpanSeconds,
                                 std::uint16_t uncertainNotes)
{
    ImpliedChordResult result;
    if (analysis.notes.empty())
        return result;

    const std::vector<DegreeWindow> windows = melodyWindows(analysis, maxSpanSeconds);

    std::array<float, 12> histogram{};
    for (const SungNote& note : analysis.notes)
        histogram[static_cast<std::size_t>(pitchClass(note.pitch))] += static_cast<float>(note.length);
    // Decided once over all notes, so the search and the triads built below agree on the form of V
    // in every window.
    const bool raised = hasRaisedSeventh(histogram, key);

    std::vector<std::int32_t> degrees;
    float f = voiceProgression(windows, key, raised, uncertainNotes, {0, 1, 2, 3, 4, 5, 6}, degrees);
    result.fit = scaledFit(f);
    // The second search overwrites degrees, and its result is kept even if it fits no better. The
    // factor 0.8 lowers the confidence of this fallback: a mean fit of 0.52 scales to 0.6 and is
    // reported as 0.48.
    if (result.fit < 0.45f)
    {
        f = voiceProgression(windows, key, raised, uncertainNotes, {0, 3, 4, 5}, degrees);
        result.reducedDegrees = true;
        result.fit = scaledFit(f) * 0.8f;
    }

    for (std::size_t j = 0; j < windows.size(); ++j)
    {
        ChordEvent event;
        // The first event is pulled back to sample 0 and the last reaches at least to the analysis
        // length, so the chords leave no gap.
        event.start = j == 0 ? 0 : windows[j].start;
        event.end = j + 1 < windows.size() ? windows[j + 1].start : std::max(analysis.length, windows[j].end);
        event.chord = degreeTriad(key, degrees[j], raised);
        event.chord.confidence = result.fit;
        if (!result.events.empty() && sameChord(result.events.back().chord, event.chord))
            result.events.back().end = event.end;
        else
            result.events.push_back(event);
    }
    return result;
}

std::vector<ChordEvent> chordsFromList(const std::vector<Chord>& chords, double secondsPerChord,
                                       std::int64_t length, double sampleRate, std::int64_t firstNoteStart)
{
    std::vector<ChordEvent> events;
    if (chords.empty() || !(secondsPerChord > 0.0))
        return events;
    // Capped so that the conversion to an integer stays in range.
    const double samples = std::trunc(secondsPerChord * sampleRate);
    // A step of at least one sample makes the loop below advance.
    const std::int64_t step = samples >= 1.0 ? static_cast<std::int64_t>(std::min(samples, 4.0e18)) : 1;
    std::int64_t pos = firstNoteStart;
    for (std::size_t i = 0; pos < length; ++i)
    {
        ChordEvent event;
        event.start = i == 0 ? 0 : pos;
        // The distance to the end, taken unsigned because it can exceed the i64 range when pos is
        // negative; stopping at length keeps pos + step from overflowing.
        const std::uint64_t remaining = static_cast<std::uint64_t>(length) - static_cast<std::uint64_t>(pos);
        const bool last = i + 1 >= kMaxChordListEvents; // the last allowed event runs to the end
        // With first note 10000, step 48000 and length 100000, the first event covers 0 to 58000;
        // the remaining 42000 is less than a step, so the second ends at 100000.
        pos = !last && remaining > static_cast<std::uint64_t>(step) ? pos + step : length;
        event.end = pos;
        event.chord = chords[i % chords.size()];
        events.push_back(event);
    }
    return events;
}

Chord impliedChordForNote(ChordFollower& follower, std::int32_t pitch, bool force) noexcept
{
    const std::int32_t p = pitchClass(pitch);
    // A pitch outside the key never changes an existing chord, even with force.
    if (follower.hasChord
        && ((!force && chordRoleOf(follower.current, p) >= 0) || !isInScale(follower.key, p)))
        return follower.current;

    const bool useTransitions = follower.hasChord && !force;
    // Wraps any value into 0..6 for the table lookup, so -1 becomes 6.
    const auto from = static_cast<std::size_t>(((follower.lastDegree % 7) + 7) % 7);
    float best = -1e9f;
    // Stays in effect when no triad of the key holds the pitch, as can happen on the first call.
    std::int32_t choice = follower.lastDegree;
    for (std::int32_t g = 0; g < 7; ++g)
    {
        const Chord c = degreeTriad(follower.key, g, follower.raisedSeventh);
        if (chordRoleOf(c, p) < 0)
            continue;
        const float r = chordToneWeight(follower.key, c, p);
        // A triad with a doubtful note loses 0.35 but stays eligible, so it can still win if
        // nothing better holds the pitch.
        const float u = follower.uncertainNotes != 0 && holdsUncertainNote(c, follower.uncertainNotes) ? 0.35f : 0.0f;
        float s = r + degreeBias[static_cast<std::size_t>(g)] - u;
        if (useTransitions)
            s += degreeTransitions[from][static_cast<std::size_t>(g)];
        else if (g == 0)
            s += 0.15f;
        // Strict, so on a tie the lower degree wins.
        if (s > best)
        {
            best = s;
            choice = g;
        }
    }

    follower.lastDegree = choice;
    follower.current = degreeTriad(follower.key, choice, follower.raisedSeventh);
    follower.current.confidence = 0.5f;
    follower.hasChord = true;
    return follower.current;
}

} // namespace torvalune
