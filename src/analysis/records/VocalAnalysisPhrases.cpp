// Syllables and phrases from phoneme events and notes, vowel stamping and synthetic frames.

#include "analysis/records/VocalAnalysis.h"

#include "settings/PhonemeTable.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace torvalune {
namespace {

// Largest synthetic frame list: about 2.3 hours at 4 ms hops. The length it is made from may
// come from a saved state.
constexpr std::int64_t kMaxSynthesizedFrames = std::int64_t{1} << 21;

// Saturates instead of wrapping, so a gap too long for 32 bits becomes the largest duration rather
// than a negative one.
std::int32_t toDuration(std::int64_t samples) noexcept
{
    return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(samples, std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max()));
}

std::uint8_t classOf(std::uint8_t phoneme) noexcept
{
    return static_cast<std::uint8_t>(phonemeInfo(phoneme).phonemeClass);
}

// Tells rebuildPhrases whether a short silence belongs to the consonant that follows it instead of
// being a gap.
bool isStopLike(std::uint8_t phonemeClass) noexcept
{
    return phonemeClass == 9 || phonemeClass == 10 || phonemeClass == 11;
}

// The ref is a snapshot, not a link to the event. Start and duration must be final before it is
// taken, which is why rebuildPhrases fixes the durations in a pass of their own first.
PhonemeRef refOf(const PhonemeEvent& event, std::int32_t eventIndex) noexcept
{
    PhonemeRef ref;
    ref.eventIndex = eventIndex;
    ref.phoneme = event.phoneme;
    ref.start = event.start;
    ref.duration = event.duration;
    ref.voiced = phonemeInfo(event.phoneme).voiced;
    return ref;
}

} // namespace

// Rebuilds syllables, phrases and the links from events and notes to them from scratch. The order
// of the passes matters: durations and classes first, then syllables in one walk over the events,
// then syllable bounds, then notes, and last phrases, which need the finished bounds. Events are
// expected in ascending start order.
void VocalAnalysis::rebuildPhrases()
{
    syllables.clear();
    phrases.clear();
    const auto eventCount = static_cast<std::int32_t>(events.size());
    const std::int64_t silenceClosure = static_cast<std::int64_t>(0.12 * sampleRate);
    const std::int64_t phrasePause = static_cast<std::int64_t>(0.25 * sampleRate);

    for (std::int32_t i = 0; i < eventCount; ++i)
    {
        PhonemeEvent& e = events[static_cast<std::size_t>(i)];
        e.index = i;
        e.phonemeClass = classOf(e.phoneme);
        // An event lasts until the next one starts: starts 1000 and 5000 give 4000, and a start
        // out of order gives 0 instead of a negative value. The last event runs to length, or
        // keeps the duration it came with if it starts at or after length.
        if (i + 1 < eventCount)
            e.duration = toDuration(std::max<std::int64_t>(0, events[static_cast<std::size_t>(i) + 1].start - e.start));
        else if (e.start < length)
            e.duration = toDuration(length - e.start);
        // Role 2 on a lyric event is input, not a result: it marks the nucleus chosen by the
        // lyrics and is read again in the walk below, so it must survive this reset.
        if (!(e.fromLyrics != 0 && e.syllableRole == 2))
            e.syllableRole = 0;
        e.syllable = -1;
        e.phrase = -1;
    }

    // State of the walk. open is the syllable that can still take a coda, or -1. Consonants heard
    // while it is open collect in trailing, because their side is unknown until the next nucleus
    // or gap; those heard with no open syllable wait in pending for the next nucleus.
    std::int32_t open = -1;
    std::vector<std::int32_t> pending;
    std::vector<std::int32_t> trailing;
    bool phraseStart = true;
    bool afterBreath = false;
    std::vector<std::uint8_t> startsPhrase;
    std::vector<std::uint8_t> breathBefore;

    auto addCoda = [&](std::int32_t syllable, std::int32_t eventIndex) {
        PhonemeEvent& e = events[static_cast<std::size_t>(eventIndex)];
        syllables[static_cast<std::size_t>(syllable)].coda.push_back(refOf(e, eventIndex));
        e.syllableRole = 3;
        e.syllable = syllable;
    };
    // Reached at a real gap, a breath or the end of the events: no nucleus followed directly, so
    // every trailing consonant becomes coda.
    auto closeOpen = [&]() {
        if (open >= 0)
            for (std::int32_t t : trailing)
                addCoda(open, t);
        trailing.clear();
        open = -1;
    };

    for (std::int32_t i = 0; i < eventCount; ++i)
    {
        PhonemeEvent& e = events[static_cast<std::size_t>(i)];
        const PhonemeInfo& info = phonemeInfo(e.phoneme);
        const std::uint8_t cls = e.phonemeClass;
        if (cls == 0)
        {
            // Silence under 0.12 s right before a stop-like phoneme is the closure of that
            // consonant. Skipping it keeps the syllable open, so the consonants on both sides of
            // it are still split together at the next nucleus.
            const bool closure = e.duration < silenceClosure && i + 1 < eventCount
                                 && isStopLike(classOf(events[static_cast<std::size_t>(i) + 1].phoneme));
            if (closure)
                continue;
            // Any other silence ends the syllable, but only one of at least 0.25 s also ends the
            // phrase: 0.15 s before a vowel separates two syllables of the same phrase. Pending
            // consonants are kept and still go to the next nucleus.
            closeOpen();
            if (e.duration >= phrasePause)
                phraseStart = true;
        }
        else if (cls == 1)
        {
            // A breath ends the phrase however short it is. Both flags wait for the next nucleus,
            // so consonants in between do not use them up.
            closeOpen();
            phraseStart = true;
            afterBreath = true;
        }
        else if (cls == 2 || cls == 3 || (e.fromLyrics != 0 && e.syllableRole == 2 && info.vowelRow >= 0))
        {
            std::vector<std::int32_t> onset = std::move(pending);
            // A moved-from vector has an unspecified content, so it is emptied explicitly before
            // reuse.
            pending.clear();
            if (open >= 0)
            {
                // Splits the consonants between two nuclei. A single one goes to the new
                // syllable's onset; of two or more, the first closes the old syllable and the rest
                // open the new one, so three give one coda and two onset consonants.
                std::size_t first = 0;
                if (trailing.size() >= 2)
                {
                    addCoda(open, trailing[0]);
                    first = 1;
                }
                onset.insert(onset.end(), trailing.begin() + static_cast<std::ptrdiff_t>(first), trailing.end());
                trailing.clear();
                open = -1;
            }
            Syllable s;
            s.index = static_cast<std::int32_t>(syllables.size());
            for (std::int32_t o : onset)
            {
                PhonemeEvent& oe = events[static_cast<std::size_t>(o)];
                s.onset.push_back(refOf(oe, o));
                oe.syllableRole = 1;
                oe.syllable = s.index;
            }
            s.nucleusEvent = i;
            s.nucleusPhoneme = e.phoneme;
            s.nucleusStart = e.start;
            s.nucleusDuration = e.duration;
            // A nucleus without a vowel row of its own falls back to row 2, so vowelRow is never
            // negative. glideRow is copied as it is, and a negative value means no glide.
            s.vowelRow = info.vowelRow >= 0 ? info.vowelRow : 2;
            s.glideRow = info.glideRow;
            e.syllableRole = 2;
            e.syllable = s.index;
            syllables.push_back(std::move(s));
            // These two lists run parallel to syllables, one entry per push, and are read by the
            // same index when phrases are built. Clearing the flags afterwards marks just the
            // first syllable after the break.
            startsPhrase.push_back(phraseStart ? 1 : 0);
            breathBefore.push_back(afterBreath ? 1 : 0);
            phraseStart = false;
            afterBreath = false;
            open = static_cast<std::int32_t>(syllables.size()) - 1;
        }
        else
        {
            (open >= 0 ? trailing : pending).push_back(i);
        }
    }
    closeOpen();
    // Consonants left after the last nucleus, cut off from it by a gap or breath, have no later
    // syllable to join. They extend the last one's coda, so its end can lie beyond that gap.
    // Without any syllable they stay unassigned.
    if (!pending.empty() && !syllables.empty())
        for (std::int32_t p : pending)
            addCoda(static_cast<std::int32_t>(syllables.size()) - 1, p);

    // Bounds can be taken only now, because the loop above may still have added to the last coda.
    for (Syllable& s : syllables)
    {
        s.start = s.onset.empty() ? s.nucleusStart : s.onset.front().start;
        s.end = s.coda.empty() ? s.nucleusStart + s.nucleusDuration : s.coda.back().start + s.coda.back().duration;
        s.firstNote = -1;
        s.noteCount = 0;
    }

    // A note belongs to the first syllable at the least distance: 0 from the syllable's start to
    // its nucleus end, else the gap to the start before it or past the nucleus end after it.
    // From events in ascending order the syllables come with ascending starts and nucleus ends,
    // and then that syllable is found by binary search (notes x log syllables); otherwise every
    // syllable is measured.
    std::vector<std::int64_t> starts(syllables.size());
    std::vector<std::int64_t> nucleusEnds(syllables.size());
    bool ordered = true;
    for (std::size_t k = 0; k < syllables.size(); ++k)
    {
        starts[k] = syllables[k].start;
        nucleusEnds[k] = syllables[k].nucleusStart + syllables[k].nucleusDuration;
        if (k > 0 && (starts[k] < starts[k - 1] || nucleusEnds[k] < nucleusEnds[k - 1]))
            ordered = false;
    }
    // The nucleus end is exclusive, hence the + 1. With start 1000 and nucleus end 5000, t = 900
    // is 100 away, 4999 is 0 away and 5000 is 1 away. The coda counts as past the syllable, so a
    // note that starts there may be nearer to the next one.
    auto distanceTo = [&](std::size_t k, std::int64_t t) {
        if (t < starts[k])
            return starts[k] - t;
        if (t < nucleusEnds[k])
            return std::int64_t{0};
        return t - nucleusEnds[k] + 1;
    };
    auto nearestSyllable = [&](std::int64_t t) -> std::int32_t {
        if (syllables.empty())
            return -1;
        // The fast path below computes t + 1, which would overflow at the largest value.
        if (!ordered || t == std::numeric_limits<std::int64_t>::max())
        {
            std::size_t best = 0;
            for (std::size_t k = 1; k < syllables.size(); ++k)
                if (distanceTo(k, t) < distanceTo(best, t))
                    best = k;
            return static_cast<std::int32_t>(best);
        }
        // Syllables starting after t: the distance grows with the start, so the first is nearest.
        const auto after = static_cast<std::size_t>(
            std::upper_bound(starts.begin(), starts.end(), t) - starts.begin());
        if (after == 0)
            return 0;
        // Syllables starting at or before t: the distance max(0, t + 1 - nucleus end) shrinks
        // with the nucleus end, so the last is nearest, and the first one as near has the same
        // min(nucleus end, t + 1).
        const std::int64_t reach = std::min(nucleusEnds[after - 1], t + 1);
        const auto before = static_cast<std::size_t>(
            std::lower_bound(nucleusEnds.begin(), nucleusEnds.begin() + static_cast<std::ptrdiff_t>(after), reach)
            - nucleusEnds.begin());
        // A tie goes to the earlier syllable. With starts 1000 and 6000 and nucleus ends 5000 and
        // 9000, t = 5499 is 500 past the first and 501 before the second, so it returns 0; t =
        // 5500 gives 501 against 500 and returns 1.
        if (after < syllables.size() && distanceTo(after, t) < distanceTo(before, t))
            return static_cast<std::int32_t>(after);
        return static_cast<std::int32_t>(before);
    };

    for (std::size_t j = 0; j < notes.size(); ++j)
    {
        SungNote& note = notes[j];
        const std::int32_t best = nearestSyllable(note.start);
        note.syllable = best;
        if (best >= 0)
        {
            Syllable& s = syllables[static_cast<std::size_t>(best)];
            if (s.firstNote < 0)
                s.firstNote = static_cast<std::int32_t>(j);
            ++s.noteCount;
            // The first note of a syllable gets 0 and the later ones 1, so three notes on one
            // vowel read 0, 1, 1. melodyWindows uses this to avoid cutting inside a held syllable.
            note.joined = s.noteCount > 1 ? 1 : 0;
        }
    }

    for (std::size_t k = 0; k < syllables.size(); ++k)
    {
        Syllable& s = syllables[k];
        // The empty check guarantees that phrases.back() below exists, whatever the flag says.
        if (phrases.empty() || startsPhrase[k] != 0)
        {
            Phrase p;
            p.index = static_cast<std::int32_t>(phrases.size());
            p.start = s.start;
            p.end = 0;
            p.firstSyllable = static_cast<std::int32_t>(k);
            p.syllableCount = 0;
            p.afterBreath = breathBefore[k];
            phrases.push_back(p);
        }
        Phrase& p = phrases.back();
        ++p.syllableCount;
        // Overwritten by each syllable in turn, so the phrase ends where its last syllable does,
        // coda included.
        p.end = s.end;
        s.phrase = p.index;
    }

    // Events outside any syllable, such as silences and breaths, keep phrase -1.
    for (PhonemeEvent& e : events)
        if (e.syllable >= 0)
            e.phrase = syllables[static_cast<std::size_t>(e.syllable)].phrase;
}

// Labels each frame with the event sounding at its time and, for lyric vowels, replaces the
// frame's vowel rows and formants with table values. event.index must be current, so
// rebuildPhrases has to run after any change to the events.
void VocalAnalysis::stampVowels()
{
    if (frames.empty() || events.empty())
        return;
    std::size_t e = 0;
    for (std::size_t k = 0; k < frames.size(); ++k)
    {
        const std::int64_t t = static_cast<std::int64_t>(hop) * static_cast<std::int64_t>(k);
        // The cursor only moves forward, which makes this one merged pass but relies on ascending
        // starts. Frames before the first event take that event, and among events with equal
        // starts the last one wins.
        while (e + 1 < events.size() && events[e + 1].start <= t)
            ++e;
        const PhonemeEvent& event = events[e];
        AnalysisFrame& frame = frames[k];
        frame.phoneme = event.phoneme;
        frame.eventIndex = event.index;
        const PhonemeInfo& info = phonemeInfo(event.phoneme);
        // Everything else keeps the vowel data already in the frame.
        if (event.fromLyrics == 0 || info.vowelRow < 0)
            continue;
        const std::int32_t v = info.vowelRow;
        const VowelFormantRow& fv = vowelFormants(v);
        // The duration test also protects the division in the glide branch.
        if (info.glideRow < 0 || event.duration < 1)
        {
            const auto row = static_cast<std::uint8_t>(v);
            frame.vowelRows[0] = frame.vowelRows[1] = frame.vowelRows[2] = row;
            frame.vowelWeights[0] = 1.0f;
            frame.vowelWeights[1] = frame.vowelWeights[2] = 0.0f;
            frame.f1 = fv.F1;
            frame.f2 = fv.F2;
            frame.f3 = fv.F3;
        }
        else
        {
            const std::int32_t g = info.glideRow;
            const VowelFormantRow& fg = vowelFormants(g);
            // The vowel holds for the first 55 % of the event, moves to the glide target and is
            // there at 95 %. The cubic eases both ends: position 0.65 gives u = 0.25 and s =
            // 0.156, position 0.75 gives 0.5 and 0.5. The clamp also covers frames lying before or
            // after the event.
            const double position = static_cast<double>(t - event.start) / event.duration;
            const float u = static_cast<float>(std::clamp((position - 0.55) / 0.4, 0.0, 1.0));
            const float s = 3.0f * u * u - 2.0f * u * u * u;
            frame.vowelRows[0] = static_cast<std::uint8_t>(v);
            frame.vowelRows[1] = static_cast<std::uint8_t>(g);
            // Unused with weight 0, but still filled with a valid row.
            frame.vowelRows[2] = static_cast<std::uint8_t>(v);
            frame.vowelWeights[0] = 1.0f - s;
            frame.vowelWeights[1] = s;
            frame.vowelWeights[2] = 0.0f;
            frame.f1 = fv.F1 + (fg.F1 - fv.F1) * s;
            frame.f2 = fv.F2 + (fg.F2 - fv.F2) * s;
            frame.f3 = fv.F3 + (fg.F3 - fv.F3) * s;
        }
    }
}

// Replaces all frames with ones made up from events and notes alone. Without events the frames
// stay at their defaults, but the list still has its full length.
void VocalAnalysis::synthesizeFrames()
{
    // The + 1 adds the frame at sample 0: length 48000 with hop 192 gives 251 frames. A hop of 0
    // cannot divide, and a negative length still gives one frame.
    const std::int64_t count =
        std::clamp<std::int64_t>(length / std::max(1, hop) + 1, 1, kMaxSynthesizedFrames);
    frames.assign(static_cast<std::size_t>(count), AnalysisFrame{});
    if (events.empty())
        return;

    std::size_t e = 0;
    std::size_t n = 0;
    for (std::size_t k = 0; k < frames.size(); ++k)
    {
        const std::int64_t t = static_cast<std::int64_t>(hop) * static_cast<std::int64_t>(k);
        while (e + 1 < events.size() && events[e + 1].start <= t)
            ++e;
        while (n + 1 < notes.size() && notes[n + 1].start <= t)
            ++n;
        const PhonemeEvent& event = events[e];
        const PhonemeInfo& info = phonemeInfo(event.phoneme);
        // Pitch holds through the gaps until the next note starts, and the first note also serves
        // the time before it. Without notes, 60 gives voiced frames about 261.6 Hz.
        const std::int32_t m = notes.empty() ? 60 : notes[n].pitch;
        AnalysisFrame& frame = frames[k];
        const bool voiced = info.voiced != 0;
        frame.clarity = voiced ? 1.0f : 0.0f;
        frame.f0 = voiced ? static_cast<float>(440.0 * std::exp2((m - 69) / 12.0)) : 0.0f;
        frame.note = static_cast<std::int16_t>(voiced ? std::clamp(m, -1, 32767) : -1);
        // Reads the class stored in the event, which rebuildPhrases sets.
        if (event.phonemeClass == 0)
        {
            frame.rms = 0.0f;
            frame.loudness = 0.0f;
        }
        else
        {
            frame.loudness = 0.75f;
            // The 0.3 floor keeps weakly voiced phonemes at an rms of 0.06 or more, above the 0.05
            // of unvoiced ones.
            frame.rms = voiced ? 0.2f * std::max(info.voicingLevel, 0.3f) : 0.05f;
        }
        if (event.phoneme == 29 || event.phoneme == 25) // S, Z
            frame.airRms = 0.1f;
        if (event.phoneme == 30 || event.phoneme == 26 || event.phoneme == 39) // SH, ZH, CH
            frame.presenceRms = 0.1f;
        // Covers vowels that did not come from lyrics too, which stampVowels skips.
        if (info.vowelRow >= 0)
        {
            const auto row = static_cast<std::uint8_t>(info.vowelRow);
            const VowelFormantRow& f = vowelFormants(info.vowelRow);
            frame.vowelRows[0] = frame.vowelRows[1] = frame.vowelRows[2] = row;
            frame.vowelWeights[0] = 1.0f;
            frame.vowelWeights[1] = frame.vowelWeights[2] = 0.0f;
            frame.f1 = f.F1;
            frame.f2 = f.F2;
            frame.f3 = f.F3;
        }
    }
    // Must come last: it adds phoneme and event index and overwrites the steady vowel set above
    // with the glide for lyric diphthongs.
    stampVowels();
}

} // namespace torvalune
