#include "analysis/partwriter/TakeWriter.h"

#include "analysis/partwriter/DivisiNotes.h"
#include "analysis/partwriter/TakeScoring.h"
#include "settings/styles/ChoirStyle.h"
#include "settings/HashCombine.h"

#include <algorithm>
#include <cstdlib>

namespace torvalune {

namespace {

// Derived lengths in samples at the analysis rate.
struct TakeLengths
{
    std::int64_t legatoFill;     // gaps shorter than this are filled by the earlier note
    std::int64_t shortestPiece;  // no segment piece shorter than this is cut off
    std::int64_t gap;            // a longer silence starts a new phrase
    std::int64_t shortestHost;   // shortest segment that may carry a passing tail
    std::int64_t passingTail;    // longest passing tail
};

TakeLengths lengthsFor(double sampleRate) noexcept
{
    return {static_cast<std::int64_t>(sampleRate * 0.08), static_cast<std::int64_t>(sampleRate * 0.06),
            static_cast<std::int64_t>(sampleRate * 0.3), static_cast<std::int64_t>(sampleRate * 0.35),
            static_cast<std::int64_t>(sampleRate * 0.18)};
}

// The chord of the last event starting at or before x; the scan stops at the first event that
// starts after x. Without one, the key's tonic triad.
Chord chordInForce(const std::vector<ChordEvent>& chords, const Key& key, std::int64_t x) noexcept
{
    const ChordEvent* found = nullptr;
    for (const ChordEvent& event : chords)
    {
        if (event.start > x)
            break;
        found = &event;
    }
    return found != nullptr ? found->chord : diatonicChord(key, 0, false);
}

// The first event start strictly between p and e, or e.
std::int64_t nextBoundary(const std::vector<ChordEvent>& chords, std::int64_t p, std::int64_t e) noexcept
{
    for (const ChordEvent& event : chords)
    {
        if (event.start > p && event.start < e)
            return event.start;
    }
    return e;
}

void segmentNotes(const VocalAnalysis& analysis, const std::vector<ChordEvent>& chords, const Key& key,
                  const TakeLengths& lengths, std::vector<TakeSegment>& segments)
{
    const auto& notes = analysis.notes;
    for (std::size_t n = 0; n < notes.size(); ++n)
    {
        const SungNote& note = notes[n];
        const std::int64_t s = note.start;
        std::int64_t e = s + note.length;
        if (n + 1 < notes.size() && notes[n + 1].start - e < lengths.legatoFill)
            e = notes[n + 1].start;
        e = std::max(e, s + 1);

        const auto cut = [&](std::int64_t from) {
            const std::int64_t b = nextBoundary(chords, from, e);
            return e - b < lengths.shortestPiece ? e : b;
        };
        std::int64_t p = s;
        bool firstPiece = true;
        for (;;)
        {
            std::int64_t q = cut(p);
            Chord chord;
            if (q - p < lengths.shortestPiece && q < e)
            {
                chord = chordInForce(chords, key, q);
                q = cut(q);
            }
            else
            {
                chord = chordInForce(chords, key, p);
            }
            TakeSegment seg;
            seg.start = p;
            seg.end = q;
            seg.chord = chord;
            seg.leadPitch = note.pitch;
            seg.syllable = note.syllable;
            seg.noteOnset = (firstPiece && !note.joined) ? 1 : 0;
            segments.push_back(seg);
            if (q >= e)
                break;
            p = q;
            firstPiece = false;
        }
    }
}

void markFlags(const VocalAnalysis& analysis, const TakeLengths& lengths, std::vector<TakeSegment>& segments) noexcept
{
    const auto phraseOf = [&](std::size_t i) {
        const std::int32_t syllable = segments[i].syllable;
        if (syllable < 0 || static_cast<std::size_t>(syllable) >= analysis.syllables.size())
            return -1;
        return analysis.syllables[static_cast<std::size_t>(syllable)].phrase;
    };
    const std::size_t count = segments.size();
    for (std::size_t i = 0; i < count; ++i)
    {
        TakeSegment& seg = segments[i];
        if (i == 0)
        {
            seg.chordChanged = 1;
            seg.afterGap = 1;
        }
        else
        {
            const TakeSegment& prev = segments[i - 1];
            seg.chordChanged = sameChord(seg.chord, prev.chord) ? 0 : 1;
            seg.afterGap = seg.start - prev.end > lengths.gap ? 1 : 0;
        }
        seg.phraseStart = (seg.afterGap || (i > 0 && phraseOf(i) != phraseOf(i - 1))) ? 1 : 0;
        seg.phraseEnd = (i + 1 == count || phraseOf(i) != phraseOf(i + 1)
                         || segments[i + 1].start - seg.end > lengths.gap)
            ? 1
            : 0;
    }
}

// Every segment's voicing request: the per-take fields of perTake, then the segment's own.
std::vector<VoicingContext> segmentContexts(const std::vector<TakeSegment>& segments, const VoicingContext& perTake)
{
    const std::size_t count = segments.size();
    std::vector<VoicingContext> contexts(count, perTake);
    std::int32_t changes = 0;
    for (std::size_t i = 0; i < count; ++i)
    {
        const TakeSegment& seg = segments[i];
        VoicingContext& c = contexts[i];
        c.chord = seg.chord;
        if (i > 0)
        {
            c.previousChord = segments[i - 1].chord;
            c.previousLeadPitch = segments[i - 1].leadPitch;
            if (seg.chordChanged)
                ++changes;
        }
        c.hasPrevious = i > 0 ? 1 : 0;
        c.chordChanged = seg.chordChanged;
        c.leadPitch = seg.leadPitch;
        c.phraseStart = seg.phraseStart;
        c.phraseEnd = seg.phraseEnd;
        c.afterGap = seg.afterGap;
        c.uncertainChord = seg.chord.confidence < 0.4f ? 1 : 0;
        c.chordChangeCount = changes;
        c.segmentIndex = static_cast<std::int32_t>(i);
    }
    return contexts;
}

struct Ranked
{
    float cost;
    std::int32_t index;
};

// The beam search's columns, one per segment, and the scratch it reuses from one segment to the
// next.
struct Beam
{
    std::vector<std::vector<BeamState>> columns;
    std::vector<Ranked> ranked;
    std::vector<BeamState> column;
};

// Ranks the n candidates of segment i by their own cost plus 0.9 for every finished take that
// chose the same voicing there, and returns how many of the cheapest, sorted to the front, the
// beam keeps; among equal costs the earlier one ranks first.
std::size_t rankCandidates(const VoicingCandidate* candidates, std::int32_t n, std::size_t i,
                           const std::vector<const ArrangedTake*>& finishedTakes, std::vector<Ranked>& ranked)
{
    ranked.clear();
    for (std::int32_t k = 0; k < n; ++k)
    {
        const std::uint32_t packed = candidates[k].voicing.packed();
        float cost = candidates[k].cost;
        for (const ArrangedTake* finished : finishedTakes)
        {
            if (finished != nullptr && finished->voicings.size() > i && finished->voicings[i] == packed)
                cost += 0.9f;
        }
        ranked.push_back({cost, k});
    }
    const auto kept = std::min<std::size_t>(ranked.size(), static_cast<std::size_t>(kBeamCandidates));
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept), ranked.end(),
                      [](const Ranked& a, const Ranked& b) {
                          return a.cost < b.cost || (a.cost == b.cost && a.index < b.index);
                      });
    return kept;
}

// Fills the beam's column with the kept ranked candidates, each joined to its cheapest
// predecessor in previous (the first one among equals), or opening a path when previous is null;
// then keeps the kBeamWidth cheapest, in a stable order.
void extendBeam(const std::vector<BeamState>* previous, const VoicingCandidate* candidates, std::size_t kept,
                const VoicingContext& context, const ChoirStyle& adjusted, Beam& beam)
{
    std::vector<TransitionFrom> moves;
    if (previous != nullptr)
    {
        moves.reserve(previous->size());
        for (const BeamState& state : *previous)
            moves.emplace_back(Voicing::fromPacked(state.voicing), context, adjusted);
    }
    for (std::size_t r = 0; r < kept; ++r)
    {
        const Ranked& rank = beam.ranked[r];
        const VoicingCandidate& c = candidates[rank.index];
        if (previous == nullptr)
        {
            beam.column.push_back({c.voicing.packed(), rank.cost, -1});
            continue;
        }
        float best = 0.0f;
        std::int32_t bestIndex = -1;
        for (std::size_t j = 0; j < previous->size(); ++j)
        {
            const float cost = (*previous)[j].cost + moves[j].to(c.voicing);
            if (bestIndex < 0 || cost < best)
            {
                best = cost;
                bestIndex = static_cast<std::int32_t>(j);
            }
        }
        beam.column.push_back({c.voicing.packed(), rank.cost + best, bestIndex});
    }
    std::stable_sort(beam.column.begin(), beam.column.end(),
                     [](const BeamState& a, const BeamState& b) { return a.cost < b.cost; });
    if (beam.column.size() > static_cast<std::size_t>(kBeamWidth))
        beam.column.resize(static_cast<std::size_t>(kBeamWidth));
}

// One beam column per segment. A segment without candidates gets the voicer's own choice, cost 0.
Beam searchBeam(ChordVoicer& voicer, const std::vector<VoicingContext>& contexts, const ChoirStyle& adjusted,
                std::uint8_t style, const std::vector<const ArrangedTake*>& finishedTakes)
{
    const std::size_t count = contexts.size();
    Beam beam;
    beam.columns.resize(count);
    beam.ranked.reserve(static_cast<std::size_t>(ChordVoicer::kCapacity));
    beam.column.reserve(static_cast<std::size_t>(kBeamCandidates));
    for (std::size_t i = 0; i < count; ++i)
    {
        const VoicingContext& context = contexts[i];
        const std::int32_t n = voicer.enumerateVoicings(context, adjusted);
        const VoicingCandidate* candidates = voicer.candidates();
        const std::size_t kept = rankCandidates(candidates, n, i, finishedTakes, beam.ranked);
        beam.column.clear();
        if (kept == 0)
        {
            const Voicing fallback = voicer.chooseVoicing(context, style, nullptr);
            beam.column.push_back({fallback.packed(), 0.0f, 0});
        }
        else
        {
            extendBeam(i > 0 ? &beam.columns[i - 1] : nullptr, candidates, kept, context, adjusted, beam);
        }
        beam.columns[i] = beam.column;
    }
    return beam;
}

// Follows the cheapest path back from the last column and gives every segment its voicing.
void traceBack(const Beam& beam, std::vector<TakeSegment>& segments) noexcept
{
    std::int32_t k = 0;
    for (std::size_t i = segments.size(); i-- > 0;)
    {
        const auto& states = beam.columns[i];
        const BeamState& state = states[std::min<std::size_t>(static_cast<std::size_t>(k), states.size() - 1)];
        segments[i].voicing = Voicing::fromPacked(state.voicing);
        k = std::max(state.back, 0);
    }
}

// The voicing of segment i's passing tail: where the alto or tenor moves by a third into the next
// segment, and the seeded draw lets it, a scale step (two semitones, else one) towards the next
// note that stays in range and clear of the lead. False when neither section passes.
bool passingTail(const std::vector<TakeSegment>& segments, std::size_t i, const Key& key, const ChoirStyle& adjusted,
                 std::int32_t takeNumber, std::uint64_t seed, Voicing& tail) noexcept
{
    const TakeSegment& seg = segments[i];
    tail = seg.voicing;
    bool anyPassing = false;
    for (std::int32_t k2 = 0; k2 < 2; ++k2)
    {
        const std::int32_t section = 1 + k2;
        const std::int32_t c = seg.voicing.note(section);
        const std::int32_t t = segments[i + 1].voicing.note(section);
        if (c < 0 || t < 0 || (std::abs(t - c) != 3 && std::abs(t - c) != 4))
            continue;
        const float u = hashUnit(hashCombine(
            hashCombine3(seed, hashInput(takeNumber), hashInput(static_cast<std::int64_t>(i))),
            2646u + static_cast<std::uint64_t>(k2)));
        if (!(adjusted.passingChance > u))
            continue;
        const std::int32_t d = t > c ? 1 : -1;
        std::int32_t w = c + 2 * d;
        if (!isInScale(key, w) || w == t)
        {
            w = c + d;
            if (!isInScale(key, w))
                continue;
        }
        const SectionRange& r = sectionRanges[static_cast<std::size_t>(section)];
        const std::int32_t fromLead = pitchClass(w - seg.leadPitch);
        if (w < r.absLow || w > r.absHigh || fromLead == 1 || fromLead == 11)
            continue;
        tail.setNote(section, w);
        anyPassing = true;
    }
    return anyPassing;
}

// The output segments: each voiced segment, or, where it carries a passing tail, the segment cut
// short and its tail (the last quarter, at most passingTail samples). hostOf gets the index of
// the voiced segment every output segment comes from.
std::vector<TakeSegment> withPassingTails(const std::vector<TakeSegment>& segments, const Key& key,
                                          const ChoirStyle& adjusted, const TakeLengths& lengths,
                                          std::int32_t takeNumber, std::uint64_t seed, std::vector<std::size_t>& hostOf)
{
    const std::size_t count = segments.size();
    std::vector<TakeSegment> output;
    output.reserve(count + count / 2);
    hostOf.reserve(count + count / 2);
    for (std::size_t i = 0; i < count; ++i)
    {
        const TakeSegment& seg = segments[i];
        const bool host = adjusted.passingChance > 0.0f && i + 1 < count && !seg.phraseEnd
            && !segments[i + 1].afterGap && segments[i + 1].start == seg.end
            && seg.end - seg.start >= lengths.shortestHost;
        Voicing tail = seg.voicing;
        if (!host || !passingTail(segments, i, key, adjusted, takeNumber, seed, tail))
        {
            output.push_back(seg);
            hostOf.push_back(i);
            continue;
        }
        const auto quarter = static_cast<std::int64_t>(static_cast<double>(seg.end - seg.start) * 0.25);
        const std::int64_t split = seg.end - std::min(lengths.passingTail, quarter);
        TakeSegment first = seg;
        first.end = split;
        TakeSegment second = seg;
        second.start = split;
        second.noteOnset = 0;
        second.passing = 1;
        second.phraseStart = 0;
        second.phraseEnd = 0;
        second.chordChanged = 0;
        second.afterGap = 0;
        second.voicing = tail;
        output.push_back(first);
        hostOf.push_back(i);
        output.push_back(second);
        hostOf.push_back(i);
    }
    return output;
}

} // namespace

ArrangedTake writeTake(ChordVoicer& voicer, const VocalAnalysis& analysis, const std::vector<ChordEvent>& chords,
                       const Key& key, std::uint8_t style, std::int32_t takeNumber, std::uint64_t seed,
                       float conductor, std::uint8_t divisi, float density, std::int32_t melody,
                       const std::vector<const ArrangedTake*>& finishedTakes)
{
    ArrangedTake take;
    take.style = style;
    take.key = key;
    take.takeNumber = takeNumber;
    take.seed = seed;
    if (analysis.notes.empty())
        return take;

    const ChoirStyle adjusted = takeStyle(choirStyle(style), takeNumber);
    const TakeLengths lengths = lengthsFor(analysis.sampleRate);

    std::vector<TakeSegment> segments;
    segments.reserve(analysis.notes.size() * 2);
    segmentNotes(analysis, chords, key, lengths, segments);
    markFlags(analysis, lengths, segments);

    VoicingContext perTake;
    perTake.key = key;
    perTake.conductor = conductor;
    perTake.takeIndex = takeNumber;
    perTake.seed = seed;
    perTake.melody = melody;
    perTake.divisi = divisi;
    perTake.density = density;
    const std::vector<VoicingContext> contexts = segmentContexts(segments, perTake);

    traceBack(searchBeam(voicer, contexts, adjusted, style, finishedTakes), segments);
    take.voicings.assign(segments.size(), kRestingVoicing);
    for (std::size_t i = 0; i < segments.size(); ++i)
        take.voicings[i] = segments[i].voicing.packed();

    std::vector<std::size_t> hostOf;
    take.segments = withPassingTails(segments, key, adjusted, lengths, takeNumber, seed, hostOf);
    for (std::size_t j = 0; j < take.segments.size(); ++j)
        divisiNotesForVoicing(voicer, take.segments[j].voicing, contexts[hostOf[j]], style, take.segments[j].partNotes);
    return take;
}

WrittenTakes writeTakes(ChordVoicer& voicer, const VocalAnalysis& analysis, const std::vector<ChordEvent>& chords,
                        const Key& key, std::uint8_t style, std::uint64_t seed, float conductor,
                        std::uint8_t divisi, float density, std::int32_t melody)
{
    WrittenTakes result;
    std::vector<const ArrangedTake*> finished;
    finished.reserve(4);
    for (std::int32_t i = 0; i < 4; ++i)
    {
        std::uint64_t t = hashCombine(seed, hashInput(i));
        ArrangedTake& take = result.takes[static_cast<std::size_t>(i)];
        for (std::int32_t attempt = 0; attempt < 3; ++attempt)
        {
            take = writeTake(voicer, analysis, chords, key, style, i, t, conductor, divisi, density, melody, finished);
            take.score = scoreTake(take);
            if (take.score.outOfRangeNotes == 0 && take.score.crossings == 0)
                break;
            t = hashCombine(t, 17u);
        }
        finished.push_back(&take);
    }
    std::stable_sort(result.order.begin(), result.order.end(), [&result](std::int32_t a, std::int32_t b) {
        return result.takes[static_cast<std::size_t>(a)].score.total > result.takes[static_cast<std::size_t>(b)].score.total;
    });
    return result;
}

} // namespace torvalune
