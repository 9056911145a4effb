#include "analysis/theory/ProgressionSearch.h"

namespace torvalune {
namespace {

std::int32_t reduceDegree(std::int32_t degree) noexcept
{
    // The % operator keeps the sign of the dividend, so one step is not enough: -1 gives -1, then
    // 6 after adding 7, while 8 gives 1.
    return ((degree % 7) + 7) % 7;
}

bool holdsUncertainNote(const Chord& chord, std::uint16_t uncertainNotes) noexcept
{
    for (std::int32_t p = 0; p < 12; ++p)
        if (((uncertainNotes >> p) & 1u) != 0 && chordRoleOf(chord, p) >= 0)
            return true;
    return false;
}

float windowFit(const DegreeWindow& window, const Key& key, const Chord& chord,
                std::uint16_t uncertainNotes) noexcept
{
    float sum = 0.0f;
    float total = 0.0f;
    for (std::int32_t j = 0; j < 12; ++j)
    {
        const float w = window.weight[static_cast<std::size_t>(j)];
        sum += chordToneWeight(key, chord, j) * w;
        total += w;
    }
    // Dividing by the total weight makes windows of any length comparable. Weight 3 on the root
    // and 1 on a note outside the key gives (3 - 1) / 4 = 0.5. A silent window fits every chord
    // with 0, before the penalty.
    float fit = total > 0.0f ? sum / total : 0.0f;
    // The penalty is taken once, however many uncertain notes the chord holds.
    if (holdsUncertainNote(chord, uncertainNotes))
        fit -= 0.35f;
    return fit;
}

} // namespace

Chord degreeTriad(const Key& key, std::int32_t degree, bool raisedSeventh) noexcept
{
    Chord chord = diatonicChord(key, degree, false);
    // The comparison with 4 needs a degree already within 0..6; voiceProgression reduces its
    // candidates before calling.
    if (isMinorLikeScale(key.scale) && degree == 4 && raisedSeventh)
        chord.type = 0;
    return chord;
}

float chordToneWeight(const Key& key, const Chord& chord, std::int32_t pc) noexcept
{
    switch (chordRoleOf(chord, pc))
    {
    case kRoleRoot:
        return 1.0f;
    case kRoleThird:
        return 0.85f;
    case kRoleFifth:
        return 0.8f;
    default:
        return isInScale(key, pc) ? -0.25f : -1.0f;
    }
}

float voiceProgression(const std::vector<DegreeWindow>& windows, const Key& key, bool raisedSeventh,
                       std::uint16_t uncertainNotes, const std::vector<std::int32_t>& candidates,
                       std::vector<std::int32_t>& out)
{
    const std::size_t windowCount = windows.size();
    const std::size_t n = candidates.size();
    out.assign(windowCount, 0);
    if (windowCount == 0 || n == 0)
        return 0.0f;

    std::vector<std::int32_t> degrees(n);
    std::vector<Chord> chords(n);
    for (std::size_t c = 0; c < n; ++c)
    {
        degrees[c] = reduceDegree(candidates[c]);
        chords[c] = degreeTriad(key, degrees[c], raisedSeventh);
    }

    // Working tables, row-major by window.
    std::vector<float> fit(windowCount * n);
    std::vector<float> score(windowCount * n);
    // Holds the candidate index of the best predecessor, not its degree, so that duplicate degrees
    // stay distinct.
    std::vector<std::int16_t> back(windowCount * n, 0);
    for (std::size_t w = 0; w < windowCount; ++w)
        for (std::size_t c = 0; c < n; ++c)
            fit[w * n + c] = windowFit(windows[w], key, chords[c], uncertainNotes);

    const std::size_t last = windowCount - 1;
    for (std::size_t c = 0; c < n; ++c)
    {
        const auto g = static_cast<std::size_t>(degrees[c]);
        float s = degreeBias[g] + fit[c];
        if (g == 0)
            s += 0.1f;
        // A lone window is also the last one, so it also gets the closing reward for I.
        if (last == 0 && g == 0)
            s += 0.2f;
        score[c] = s;
    }
    for (std::size_t w = 1; w < windowCount; ++w)
    {
        for (std::size_t c = 0; c < n; ++c)
        {
            const auto g = static_cast<std::size_t>(degrees[c]);
            float best = -1e9f;
            std::size_t from = 0;
            for (std::size_t p = 0; p < n; ++p)
            {
                const float v = degreeTransitions[static_cast<std::size_t>(degrees[p])][g]
                    + score[(w - 1) * n + p];
                // The strict comparison keeps the earlier candidate on a tie, so the order of
                // candidates matters.
                if (v > best)
                {
                    best = v;
                    from = p;
                }
            }
            back[w * n + c] = static_cast<std::int16_t>(from);
            float s = degreeBias[g] + fit[w * n + c] + best;
            if (w == last && g == 0)
                s += 0.2f;
            score[w * n + c] = s;
        }
    }

    std::size_t chosen = 0;
    for (std::size_t c = 1; c < n; ++c)
        if (score[last * n + c] > score[last * n + chosen])
            chosen = c;

    float fitSum = 0.0f;
    // The decrement inside the condition lets the unsigned counter run from the last window down
    // to 0 without wrapping inside the body.
    for (std::size_t w = windowCount; w-- > 0;)
    {
        out[w] = degrees[chosen];
        fitSum += fit[w * n + chosen];
        // For window 0 this reads the initial zero, and the result is not used.
        chosen = static_cast<std::size_t>(back[w * n + chosen]);
    }
    return fitSum / static_cast<float>(windowCount);
}

} // namespace torvalune
