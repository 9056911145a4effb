/*
 * Turns a per-hop frequency into note starts, note ends and a deviation in cents, in two modes
 * switched by active. With no note held, three consecutive voiced hops that agree in pitch start
 * one. With a note held, a pitch that settles elsewhere replaces it without a note-off, and three
 * unvoiced hops in a row end it. update() needs consecutive hop indices, because it dates changes
 * by counting back from a. reset() leaves the hop limits of prepare() alone.
 */
#include "analysis/analyser/NoteTracker.h"

#include <algorithm>
#include <cmath>

namespace torvalune {
namespace {

std::int32_t roundHalfAway(float x) noexcept
{
    return static_cast<std::int32_t>(std::round(x));
}

float deviationCents(float g, std::int32_t note) noexcept
{
    // A semitone is 100 cents: 60.3 against note 60 gives 30, and beyond two semitones the value
    // saturates.
    return std::clamp((g - static_cast<float>(note)) * 100.0f, -200.0f, 200.0f);
}

} // namespace

void NoteTracker::prepare(float hopRate) noexcept
{
    // At 250 hops per second these become 11 and 15 hops; the minimums take over at low hop rates.
    minStable = std::max(4, static_cast<std::int32_t>(hopRate * 0.045f));
    maxUnclear = std::max(6, static_cast<std::int32_t>(hopRate * 0.06f));
}

void NoteTracker::reset() noexcept
{
    active = false;
    candidate = -1;
    candidateCount = 0;
    candidateStart = 0;
    unvoicedCount = 0;
    onsetCount = 0;
    onsetStart = 0;
    firstVoiced = -1;
    unclearCount = 0;
    onsetPitches[0] = onsetPitches[1] = onsetPitches[2] = 0.0f;
}

NoteChange NoteTracker::update(std::int32_t a, float f0, bool voiced, float clarity) noexcept
{
    NoteChange change;
    // The negated comparison also sends a NaN frequency down the unvoiced path.
    if (!voiced || !(f0 > 0.0f))
    {
        onsetCount = 0;
        candidateCount = 0;
        firstVoiced = -1;
        unclearCount = 0;
        if (active)
        {
            ++unvoicedCount;
            // Gaps of one or two hops are bridged. Unvoiced hops 100, 101 and 102 end the note on
            // the third, dated back to 100.
            if (unvoicedCount > 2)
            {
                active = false;
                change.noteOff = true;
                change.hop = a - 2;
            }
        }
        return change;
    }

    unvoicedCount = 0;
    const float g = 12.0f * std::log2(std::max(f0, 1e-6f) / 440.0f) + 69.0f;

    if (active)
    {
        const bool stable = std::fabs(g - lastPitch) < 0.22f;
        lastPitch = g;
        // The limit lies beyond the half semitone where rounding flips, so a pitch hovering at
        // 60.55 keeps note 60.
        if (std::fabs(g - static_cast<float>(current)) > 0.62f)
        {
            const std::int32_t m = roundHalfAway(g);
            if (m != candidate)
            {
                candidate = m;
                candidateCount = stable ? 1 : 0;
                candidateStart = a;
            }
            else if (stable)
            {
                ++candidateCount;
            }
            if (candidateCount >= minStable && m != current)
            {
                current = m;
                candidateCount = 0;
                change.noteOn = true;
                change.note = current;
                change.hop = candidateStart;
                change.joined = true;
            }
        }
        else
        {
            candidateCount = 0;
        }
        change.deviation = deviationCents(g, current);
        return change;
    }

    if (firstVoiced < 0)
        firstVoiced = a;
    if (clarity < 0.9f)
    {
        ++unclearCount;
        // Clearing onsetCount keeps the three onset pitches on adjacent hops. Once the allowance
        // is spent, unclear hops are accepted too, so a breathy voice still gets a note.
        if (unclearCount <= maxUnclear)
        {
            lastPitch = g;
            onsetCount = 0;
            return change;
        }
    }

    if (onsetCount == 0)
        onsetStart = a;
    bool evaluate = false;
    if (onsetCount >= 3)
    {
        onsetPitches[0] = onsetPitches[1];
        onsetPitches[1] = onsetPitches[2];
        onsetPitches[2] = g;
        onsetStart = a - 2;
        evaluate = true;
    }
    else
    {
        onsetPitches[onsetCount] = g;
        ++onsetCount;
        evaluate = onsetCount == 3;
    }

    if (evaluate)
    {
        const float lo = std::min({onsetPitches[0], onsetPitches[1], onsetPitches[2]});
        const float hi = std::max({onsetPitches[0], onsetPitches[1], onsetPitches[2]});
        if (hi - lo < 0.9f)
        {
            // The sum less both extremes is the median: 59.8, 60.1 and 60.4 leave 60.1, hence note
            // 60.
            const float sum = onsetPitches[0] + onsetPitches[1] + onsetPitches[2];
            current = roundHalfAway(sum - lo - hi);
            active = true;
            candidateCount = 0;
            onsetCount = 0;
            std::int32_t start = firstVoiced;
            // The start goes back to the first voiced hop, unless that lies too far before the
            // agreeing pitches.
            if (firstVoiced < 0 || onsetStart - firstVoiced > 2 * maxUnclear)
                start = onsetStart;
            change.noteOn = true;
            change.note = current;
            change.hop = start;
            change.joined = false;
        }
    }

    lastPitch = g;
    change.deviation = active ? deviationCents(g, current) : 0.0f;
    return change;
}

} // namespace torvalune
