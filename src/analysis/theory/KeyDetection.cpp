/*
 * Scores major and minor keys on the twelve roots against a pitch-class weight vector or a list of
 * sung notes. Both paths start from scaleCoverage, the share of the weight lying on each root's
 * major scale; a minor key uses the scale of the major key three semitones above it. The chroma
 * functions all go through majorScore and minorScore, so their results can be compared with each
 * other. The note path instead uses coverage to rule keys out, then adds up profile and tonic
 * terms on a scale of its own. Nothing is kept between calls.
 */
#include "analysis/theory/KeyDetection.h"

#include <algorithm>
#include <cmath>

namespace torvalune {
namespace {

constexpr std::array<std::int32_t, 7> kMajorSteps = {0, 2, 4, 5, 7, 9, 11};

// Wraps before the cast, so offsets that leave 0..11 on either side can index a 12-entry array: -1
// becomes 11 and 14 becomes 2.
std::size_t pcIndex(std::int32_t x) noexcept
{
    return static_cast<std::size_t>(pitchClass(x));
}

// Bit p is set when pitch class p is in the scale. Root 0 gives 0xAB5 and root 7 gives 0xAD5; they
// differ only in bits 5 and 6.
std::uint16_t majorScaleMask(std::int32_t root) noexcept
{
    std::uint16_t bits = 0;
    for (std::int32_t s : kMajorSteps)
        bits = static_cast<std::uint16_t>(bits | (1u << pitchClass(root + s)));
    return bits;
}

float weightSum(std::span<const float, 12> weights) noexcept
{
    float total = 0.0f;
    for (float w : weights)
        total += w;
    return total;
}

// Share of the weight that falls on the major scale of each root, and the largest share.
struct Coverage
{
    std::array<float, 12> ofRoot{};
    float max = 0.0f;
};

// Divides by total, so callers must first make sure it is above 0.
Coverage scaleCoverage(std::span<const float, 12> weights, float total) noexcept
{
    Coverage c;
    for (std::int32_t r = 0; r < 12; ++r)
    {
        float sum = 0.0f;
        for (std::int32_t s : kMajorSteps)
            sum += weights[pcIndex(r + s)];
        c.ofRoot[static_cast<std::size_t>(r)] = sum / total;
        c.max = std::max(c.max, c.ofRoot[static_cast<std::size_t>(r)]);
    }
    return c;
}

// The 24 chroma key scores and the best of each relative pair, grouped under its major root.
struct ChromaScores
{
    std::array<float, 12> major{};
    std::array<float, 12> minor{};
    std::array<float, 12> group{};
};

// The correlation spans only -1..1, while each 0.1 of coverage lost against the best scale costs a
// whole point. A key whose scale misses 0.2 more of the weight than the best one therefore cannot
// win on its profile alone.
float majorScore(std::span<const float, 12> weights, const Coverage& c, std::int32_t k) noexcept
{
    return keyProfileCorrelation(weights, majorKeyProfile, k) - 10.0f * (c.max - c.ofRoot[pcIndex(k)]);
}

float minorScore(std::span<const float, 12> weights, const Coverage& c, std::int32_t k) noexcept
{
    // Coverage is stored by major root, hence k + 3: A minor (9) looks up entry 0, C major.
    return keyProfileCorrelation(weights, minorKeyProfile, k) - 10.0f * (c.max - c.ofRoot[pcIndex(k + 3)]);
}

ChromaScores chromaScores(std::span<const float, 12> weights, float total) noexcept
{
    const Coverage c = scaleCoverage(weights, total);
    ChromaScores s;
    // The minor score of k lands in group k + 3, often before that group's own major score has
    // been computed. Every entry therefore needs a floor in advance, and both writes below have to
    // take the maximum.
    s.group.fill(-100.0f);
    for (std::int32_t k = 0; k < 12; ++k)
    {
        const auto i = static_cast<std::size_t>(k);
        s.major[i] = majorScore(weights, c, k);
        s.minor[i] = minorScore(weights, c, k);
        s.group[i] = std::max(s.group[i], s.major[i]);
        s.group[pcIndex(k + 3)] = std::max(s.group[pcIndex(k + 3)], s.minor[i]);
    }
    return s;
}

// What the melody tables cannot see: which note the tune starts and ends on and how much it
// dwells on the key's tonic triad, the same for both modes. A minor key gains 1.2 more only when
// its leading note was heard more than its flat seventh, so that a tune around a major tonic is
// not read as its relative minor.
float tonicTerm(std::span<const float, 12> hist, float total, std::int32_t root, bool minor, std::int32_t firstPc,
                std::int32_t lastPc) noexcept
{
    float term = 0.0f;
    if (lastPc == root)
        term += 1.5f;
    if (firstPc == root)
        term += 0.5f;
    const float triad = hist[pcIndex(root)] + hist[pcIndex(root + (minor ? 3 : 4))] + hist[pcIndex(root + 7)];
    term += 2.0f * triad / total;
    // Only the root of this key is read by hasRaisedSeventh; the scale value has no effect on the
    // answer.
    if (minor && hasRaisedSeventh(hist, Key{root, 1}))
        term += 1.2f;
    return term;
}

} // namespace

float keyProfileCorrelation(std::span<const float, 12> weights, std::span<const float, 12> profile,
                            std::int32_t root) noexcept
{
    float mean = 0.0f;
    for (float w : weights)
        mean += w;
    mean /= 12.0f;
    std::array<float, 12> d{};
    float dd = 0.0f;
    for (std::int32_t k = 0; k < 12; ++k)
    {
        // The weights are rotated rather than the profile: d[k] belongs to the pitch class k
        // semitones above root, which lines it up with profile[k].
        d[static_cast<std::size_t>(k)] = weights[pcIndex(root + k)] - mean;
        dd += d[static_cast<std::size_t>(k)] * d[static_cast<std::size_t>(k)];
    }
    // Equal weights have no spread and would lead to a division by zero. The negated test also
    // catches a sum that is not a number.
    if (!(dd > 0.0f))
        return 0.0f;

    float profileMean = 0.0f;
    for (float p : profile)
        profileMean += p;
    profileMean /= 12.0f;
    float ee = 0.0f;
    float ed = 0.0f;
    for (std::size_t k = 0; k < 12; ++k)
    {
        const float e = profile[k] - profileMean;
        ee += e * e;
        ed += e * d[k];
    }
    if (!(ee > 0.0f))
        return 0.0f;
    return ed / std::sqrt(ee * dd);
}

KeyEstimate detectKeyFromChroma(std::span<const float, 12> weights) noexcept
{
    KeyEstimate result;
    const float total = weightSum(weights);
    if (!(total > 0.0f))
        return result;

    const ChromaScores s = chromaScores(weights, total);
    float best = -100.0f;
    std::int32_t bestGroup = -1;
    for (std::int32_t k = 0; k < 12; ++k)
    {
        const auto i = static_cast<std::size_t>(k);
        // Strict comparisons settle ties by order: the lower root wins, and major wins over minor
        // on the same root.
        if (s.major[i] > best)
        {
            best = s.major[i];
            result.root = k;
            result.scale = 0;
            bestGroup = k;
        }
        if (s.minor[i] > best)
        {
            best = s.minor[i];
            result.root = k;
            result.scale = 1;
            bestGroup = pitchClass(k + 3);
        }
    }

    // The winner's own group is left out, so its relative key, which shares the same scale, does
    // not lower the confidence.
    float second = -100.0f;
    for (std::int32_t g = 0; g < 12; ++g)
        if (g != bestGroup)
            second = std::max(second, s.group[static_cast<std::size_t>(g)]);

    result.score = best;
    // Both factors must be high. A best score of 0.4 with the next group at 0.3 gives 0.9 * 0.5 =
    // 0.45.
    result.confidence = std::clamp(best + 0.5f, 0.0f, 1.0f) * std::clamp(5.0f * (best - second), 0.0f, 1.0f);
    return result;
}

float keyFit(std::span<const float, 12> weights, const Key& key) noexcept
{
    const float total = weightSum(weights);
    if (!(total > 0.0f))
        return -2.0f;
    const Coverage c = scaleCoverage(weights, total);
    return isMinorLikeScale(key.scale) ? minorScore(weights, c, key.root) : majorScore(weights, c, key.root);
}

std::uint16_t keyCandidateMask(std::span<const float, 12> weights, float margin) noexcept
{
    const float total = weightSum(weights);
    if (!(total > 0.0f))
        return 0;

    const ChromaScores s = chromaScores(weights, total);
    float best = -100.0f;
    for (std::size_t i = 0; i < 12; ++i)
        best = std::max({best, s.major[i], s.minor[i]});

    std::uint16_t unionBits = 0;
    std::uint16_t commonBits = 0xFFF;
    for (std::int32_t g = 0; g < 12; ++g)
    {
        // Works on groups because a relative pair has one common scale. A single group in range
        // makes the union equal to the intersection, and the mask ends up 0.
        if (s.group[static_cast<std::size_t>(g)] >= best - margin)
        {
            const std::uint16_t bits = majorScaleMask(g);
            unionBits = static_cast<std::uint16_t>(unionBits | bits);
            commonBits = static_cast<std::uint16_t>(commonBits & bits);
        }
    }
    // With C and G major both in range this leaves F and F#, 0x60. If F then holds 3 % of the
    // weight, the loop below clears it and 0x40 remains.
    std::uint16_t mask = static_cast<std::uint16_t>(unionBits & ~commonBits);
    for (std::int32_t p = 0; p < 12; ++p)
        if (weights[static_cast<std::size_t>(p)] >= 0.015f * total)
            mask = static_cast<std::uint16_t>(mask & ~(1u << p));
    return mask;
}

bool hasRaisedSeventh(std::span<const float, 12> weights, const Key& key) noexcept
{
    const float a = weights[pcIndex(key.root + 11)];
    const float b = weights[pcIndex(key.root + 10)];
    // A tie, including two unheard notes, counts as not raised.
    return a > b && a > 0.0f;
}

KeyEstimate detectKeyFromNotes(std::span<const SungNote> notes, double sampleRate,
                               std::uint16_t* uncertainNotes)
{
    if (uncertainNotes != nullptr)
        *uncertainNotes = 0;
    KeyEstimate result;
    if (notes.empty())
        return result;

    std::array<float, 12> hist{};
    std::array<float, 12> ends{};
    float total = 0.0f;
    float endTotal = 0.0f;
    // Compared in double so that no rate can overflow an integer conversion.
    const double phraseGap = std::trunc(0.25 * sampleRate);
    for (std::size_t i = 0; i < notes.size(); ++i)
    {
        const SungNote& note = notes[i];
        const std::size_t pc = pcIndex(note.pitch);
        const auto length = static_cast<float>(note.length);
        hist[pc] += length;
        total += length;
        // The size test comes first so that the last note never reads past the end. At 48 kHz a
        // gap of 12000 samples ends a phrase.
        const bool endsPhrase = i + 1 == notes.size()
            || static_cast<double>(notes[i + 1].start - (note.start + note.length)) >= phraseGap;
        if (endsPhrase)
        {
            // Length in seconds, capped so that one long held note cannot dominate the phrase
            // ends: 4 s counts as 1.5.
            const auto w = static_cast<float>(std::min(1.5, static_cast<double>(note.length) / sampleRate));
            ends[pc] += w;
            endTotal += w;
        }
    }
    if (!(total > 0.0f))
        return result;

    const Coverage coverage = scaleCoverage(hist, total);
    const std::int32_t firstPc = pitchClass(notes.front().pitch);
    const std::int32_t lastPc = pitchClass(notes.back().pitch);
    // Even indices are major keys and odd ones minor, both on root index / 2. Index 19 is A minor:
    // 9 + 3 wraps to 0, C major.
    const auto relativeMajor = [](std::int32_t index) { return pitchClass(index / 2 + (index % 2 == 1 ? 3 : 0)); };

    constexpr float kExcluded = -1e9f;
    std::array<float, 24> scores{};
    std::int32_t best = -1;
    for (std::int32_t index = 0; index < 24; ++index)
    {
        scores[static_cast<std::size_t>(index)] = kExcluded;
        const std::int32_t r = index / 2;
        const bool minor = index % 2 == 1;
        // Keys covering over 0.02 less than the best scale are dropped; the tiny extra term
        // absorbs rounding at the limit. Relative keys share a coverage value, so they pass or
        // fail together.
        if (coverage.ofRoot[static_cast<std::size_t>(relativeMajor(index))] < coverage.max - 0.02f - 0.000001f)
            continue;
        const std::array<float, 12>& noteTable = melodyProfiles[minor ? kMinorNotes : kMajorNotes];
        const std::array<float, 12>& endTable = melodyProfiles[minor ? kMinorPhraseEnds : kMajorPhraseEnds];
        float noteSum = 0.0f;
        float endSum = 0.0f;
        for (std::int32_t pc = 0; pc < 12; ++pc)
        {
            noteSum += hist[static_cast<std::size_t>(pc)] * noteTable[pcIndex(pc - r)];
            endSum += ends[static_cast<std::size_t>(pc)] * endTable[pcIndex(pc - r)];
        }
        // Dividing by the totals turns the sums into weighted means of log probabilities, so a
        // longer melody does not score differently just for its length.
        const float noteTerm = 7.7266f * noteSum / total;
        // The phrase-ending notes may all have zero length even though the melody as a whole does
        // not.
        const float endTerm = endTotal > 0.0f ? 0.5992f * endSum / endTotal : 0.0f;
        const float score = noteTerm + endTerm + tonicTerm(hist, total, r, minor, firstPc, lastPc);
        scores[static_cast<std::size_t>(index)] = score;
        if (best < 0 || score > scores[static_cast<std::size_t>(best)])
            best = index;
    }
    if (best < 0)
        return result; // only when the coverage itself is not a number

    const float bestScore = scores[static_cast<std::size_t>(best)];
    result.root = best / 2;
    result.scale = static_cast<std::uint8_t>(best % 2);
    result.score = bestScore;

    // The best key's own share of all the weights (its own weight is 1): its relative major or
    // minor competes like any other key, so a near tie between the two shows as doubt.
    float sumAll = 0.0f;
    // Subtracting bestScore keeps every exponent at or below 0, so exp cannot overflow. Excluded
    // keys are skipped by their marker value.
    for (float score : scores)
        if (score > -1e8f)
            sumAll += std::exp(score - bestScore);
    // A share of 0.324 or less maps to 0 and a share of 1 to 1. Two keys in an exact tie, with no
    // others in play, have a share of 0.5 and give about 0.26.
    result.confidence = std::clamp((1.0f / sumAll - 0.324f) / 0.676f, 0.0f, 1.0f);

    if (uncertainNotes != nullptr)
    {
        std::uint16_t unionBits = 0;
        std::uint16_t commonBits = 0xFFF;
        for (std::int32_t index = 0; index < 24; ++index)
        {
            // Excluded keys sit far below this limit and drop out without a test of their own.
            if (scores[static_cast<std::size_t>(index)] >= bestScore - 4.0f)
            {
                const std::uint16_t bits = majorScaleMask(relativeMajor(index));
                unionBits = static_cast<std::uint16_t>(unionBits | bits);
                commonBits = static_cast<std::uint16_t>(commonBits & bits);
            }
        }
        std::uint16_t mask = static_cast<std::uint16_t>(unionBits & ~commonBits);
        for (std::int32_t p = 0; p < 12; ++p)
            if (hist[static_cast<std::size_t>(p)] >= 0.015f * total)
                mask = static_cast<std::uint16_t>(mask & ~(1u << p));
        *uncertainNotes = mask;
    }
    return result;
}

} // namespace torvalune
