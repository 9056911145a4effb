#include "analysis/theory/KeyDetection.h"

#include "analysis/fixtures/NoteBuilders.h"
#include "analysis/fixtures/TuneTable.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

namespace torvalune {
namespace {

using Chroma = std::array<float, 12>;

Chroma chromaOf(std::initializer_list<std::pair<int, float>> entries)
{
    Chroma w{};
    for (const auto& [pc, weight] : entries)
        w[static_cast<std::size_t>(pc)] = weight;
    return w;
}

Chroma ones(std::initializer_list<int> pcs)
{
    Chroma w{};
    for (int pc : pcs)
        w[static_cast<std::size_t>(pc)] = 1.0f;
    return w;
}

TEST(KeyDetection, CorrelationIsPearsonOfTheRotatedWeights)
{
    // The profile rotated to its own root correlates perfectly; a constant vector has no spread.
    Chroma rotated{};
    for (int k = 0; k < 12; ++k)
        rotated[static_cast<std::size_t>((k + 5) % 12)] = majorKeyProfile[static_cast<std::size_t>(k)];
    EXPECT_NEAR(keyProfileCorrelation(rotated, majorKeyProfile, 5), 1.0f, 1e-5f);
    EXPECT_NEAR(keyProfileCorrelation(rotated, majorKeyProfile, 17), 1.0f, 1e-5f);
    EXPECT_LT(keyProfileCorrelation(rotated, majorKeyProfile, 6), 0.5f);
    Chroma flat;
    flat.fill(0.5f);
    EXPECT_FLOAT_EQ(keyProfileCorrelation(flat, majorKeyProfile, 0), 0.0f);
    Chroma negated{};
    for (std::size_t k = 0; k < 12; ++k)
        negated[k] = -majorKeyProfile[k];
    EXPECT_NEAR(keyProfileCorrelation(negated, majorKeyProfile, 0), -1.0f, 1e-5f);
}

TEST(KeyDetection, NothingMeasured)
{
    const Chroma zero{};
    const KeyEstimate e = detectKeyFromChroma(zero);
    EXPECT_EQ(e.root, 0);
    EXPECT_EQ(e.scale, 0);
    EXPECT_FLOAT_EQ(e.confidence, 0.0f);
    EXPECT_FLOAT_EQ(e.score, -2.0f);
    EXPECT_FLOAT_EQ(keyFit(zero, {9, 1}), -2.0f);
    EXPECT_EQ(keyCandidateMask(zero, 0.35f), 0);
    EXPECT_FALSE(hasRaisedSeventh(zero, {9, 1}));

    // Equal weights: all 24 scores are 0, C major wins by order with no confidence.
    Chroma flat;
    flat.fill(1.0f);
    const KeyEstimate f = detectKeyFromChroma(flat);
    EXPECT_EQ(f.root, 0);
    EXPECT_EQ(f.scale, 0);
    EXPECT_FLOAT_EQ(f.score, 0.0f);
    EXPECT_FLOAT_EQ(f.confidence, 0.0f);
}

TEST(KeyDetection, KnownChromas)
{
    struct Case
    {
        const char* name;
        Chroma weights;
        std::int32_t root;
        std::uint8_t scale;
        float score, confidence;
    };
    const Case cases[] = {
        {"C E G", ones({0, 4, 7}), 0, 0, 0.834f, 0.368f},
        {"C major scale", ones({0, 2, 4, 5, 7, 9, 11}), 0, 0, 0.756f, 1.0f},
    };
    for (const Case& c : cases)
    {
        const KeyEstimate e = detectKeyFromChroma(c.weights);
        EXPECT_EQ(e.root, c.root) << c.name;
        EXPECT_EQ(e.scale, c.scale) << c.name;
        EXPECT_NEAR(e.score, c.score, 1e-3f) << c.name;
        EXPECT_NEAR(e.confidence, c.confidence, 2e-3f) << c.name;
        EXPECT_FLOAT_EQ(keyFit(c.weights, {e.root, e.scale}), e.score) << c.name;
    }
    // The G major / E minor pair comes second through E minor.
    EXPECT_NEAR(keyFit(ones({0, 4, 7}), {4, 1}), 0.760f, 1e-3f);
    // Minor-like scales are measured as minor.
    EXPECT_FLOAT_EQ(keyFit(ones({0, 4, 7}), {4, 3}), keyFit(ones({0, 4, 7}), {4, 1}));
    EXPECT_FLOAT_EQ(keyFit(ones({0, 4, 7}), {0, 5}), keyFit(ones({0, 4, 7}), {0, 0}));
}

TEST(KeyDetection, EachRotatedProfileGivesItsOwnKey)
{
    for (std::uint8_t scale = 0; scale < 2; ++scale)
    {
        const std::array<float, 12>& profile = scale == 0 ? majorKeyProfile : minorKeyProfile;
        for (std::int32_t root = 0; root < 12; ++root)
        {
            Chroma w{};
            for (std::int32_t k = 0; k < 12; ++k)
                w[static_cast<std::size_t>((root + k) % 12)] = profile[static_cast<std::size_t>(k)];
            const KeyEstimate e = detectKeyFromChroma(w);
            EXPECT_EQ(e.root, root) << keyName({root, scale});
            EXPECT_EQ(e.scale, scale) << keyName({root, scale});
            EXPECT_GT(e.confidence, 0.0f) << keyName({root, scale});
        }
    }
}

TEST(KeyDetection, CandidateMask)
{
    // C major (0.834) and the G major / E minor pair (0.760) are within 0.35: F and F# differ.
    EXPECT_EQ(keyCandidateMask(ones({0, 4, 7}), 0.35f), (1 << 5) | (1 << 6));
    // Only C major is close: every scale that counts holds the same notes.
    EXPECT_EQ(keyCandidateMask(ones({0, 2, 4, 5, 7, 9, 11}), 0.35f), 0);
    // A pentatonic line with a faint F and B: C, F and G major are all close. F and B were barely
    // heard and stay in the mask; the heard notes are cleared.
    const Chroma penta = chromaOf({{0, 1}, {2, 1}, {4, 1}, {7, 1}, {9, 1}, {5, 0.01f}, {11, 0.01f}});
    EXPECT_EQ(keyCandidateMask(penta, 0.4f), (1 << 5) | (1 << 6) | (1 << 10) | (1 << 11));
    // A note heard at 1.5 % of the total or more is not uncertain.
    const Chroma louder = chromaOf({{0, 1}, {2, 1}, {4, 1}, {7, 1}, {9, 1}, {5, 0.1f}, {11, 0.01f}});
    EXPECT_EQ(keyCandidateMask(louder, 0.4f) & (1 << 5), 0);
}

TEST(KeyDetection, RaisedSeventh)
{
    struct Case
    {
        Chroma weights;
        Key key;
        bool expected;
    };
    const Case cases[] = {
        {chromaOf({{8, 2.0f}, {7, 1.0f}}), {9, 1}, true},  // G# over G in A minor
        {chromaOf({{8, 1.0f}, {7, 2.0f}}), {9, 1}, false},
        {chromaOf({{8, 1.0f}, {7, 1.0f}}), {9, 1}, false}, // equal
        {chromaOf({{8, 0.5f}}), {9, 1}, true},
        {chromaOf({{11, 1.0f}}), {12, 0}, true},           // root reduced: B below C
        {chromaOf({{8, -1.0f}, {7, -2.0f}}), {9, 1}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hasRaisedSeventh(c.weights, c.key), c.expected) << keyName(c.key);
}

// Notes of 0.9 x step seconds, one every step seconds at 48 kHz; -1 leaves a rest of one step.
std::vector<SungNote> melody(std::initializer_list<int> pitches, double step = 0.5)
{
    std::vector<SungNote> notes;
    std::int64_t t = 0;
    for (int p : pitches)
    {
        if (p >= 0)
            notes.push_back(test::sungNote(t, static_cast<std::int32_t>(0.9 * step * 48000.0), p));
        t += static_cast<std::int64_t>(step * 48000.0);
    }
    return notes;
}

std::uint16_t pcMask(std::initializer_list<int> pcs)
{
    std::uint16_t m = 0;
    for (int p : pcs)
        m = static_cast<std::uint16_t>(m | (1u << p));
    return m;
}

TEST(KeyDetection, MelodiesWithAKnownKey)
{
    std::vector<SungNote> singleC(1);
    singleC[0].start = 0;
    singleC[0].length = 48000;
    singleC[0].pitch = 60;
    std::vector<SungNote> line;
    const int scaleLine[] = {60, 62, 64, 65, 67, 65, 64, 62, 60};
    for (int i = 0; i < 9; ++i)
        line.push_back(test::sungNote(static_cast<std::int64_t>(i * 0.625 * 48000.0), 24000, scaleLine[i]));

    struct Case
    {
        const char* name;
        std::vector<SungNote> notes;
        std::int32_t root;
        std::uint8_t scale;
        float confidence;
        std::uint16_t uncertain;
    };
    const Case cases[] = {
        // Starting and ending on C outweighs the tables' preference for C as a second degree.
        {"single C", singleC, 0, 0, 0.6801f, pcMask({1, 2, 3, 4, 8, 9, 10, 11})},
        // Coverage ties with A minor; the line starts and ends on C and dwells on C E G. The gaps
        // are too short to end phrases, but the last note always does.
        {"scale line", line, 0, 0, 0.7803f, pcMask({10, 11})},
        {"C D E D C", melody({60, 62, 64, 62, 60}), 0, 0, 0.9559f, 0},
        {"G A B A G", melody({67, 69, 71, 69, 67}), 7, 0, 0.9559f, 0},
        {"A minor tune", melody({69, 72, 76, 74, 72, 71, 69, -1, 76, 74, 72, 71, 68, 69}), 9, 1, 0.9531f, 0},
    };
    for (const Case& c : cases)
    {
        std::uint16_t uncertain = 0xFFFF;
        const KeyEstimate e = detectKeyFromNotes(c.notes, 48000.0, &uncertain);
        EXPECT_EQ(e.root, c.root) << c.name;
        EXPECT_EQ(e.scale, c.scale) << c.name;
        EXPECT_NEAR(e.confidence, c.confidence, 1e-3f) << c.name;
        EXPECT_EQ(uncertain, c.uncertain) << c.name;
        EXPECT_EQ(detectKeyFromNotes(c.notes, 48000.0).root, e.root) << c.name; // no mask asked for
    }
}

TEST(KeyDetection, TunesReadInTheirWrittenKey)
{
    for (const test::Tune& tune : test::tuneTable())
    {
        const KeyEstimate e = detectKeyFromNotes(test::tuneNotes(tune, 48000.0), 48000.0);
        EXPECT_EQ(keyName({e.root, e.scale}), keyName({tune.root, tune.scale})) << tune.name;
        EXPECT_GT(e.confidence, 0.5f) << tune.name;
    }
}

TEST(KeyDetection, ARelativeTieIsDoubtful)
{
    // A C E C: C major and A minor score within 0.6 of each other and every other key is more
    // than 3 below, so the relative pair alone would claim near certainty.
    const KeyEstimate e = detectKeyFromNotes(melody({69, 72, 76, 72}), 48000.0);
    EXPECT_EQ(keyName({e.root, e.scale}), "C Major");
    EXPECT_LT(e.confidence, 0.5f);
    EXPECT_GT(e.confidence, 0.3f);
}

TEST(KeyDetection, AQuarterSecondRestEndsAPhrase)
{
    // E then G; the E ends a phrase when the rest after it is at least 12000 samples.
    struct Case
    {
        std::int64_t secondStart;
        float score, confidence;
    };
    const Case cases[] = {{36000, -14.2556f, 0.1716f}, {35999, -14.2191f, 0.1520f}};
    for (const Case& c : cases)
    {
        std::vector<SungNote> notes(2);
        notes[0].length = notes[1].length = 24000;
        notes[0].pitch = 64;
        notes[1].pitch = 67;
        notes[1].start = c.secondStart;
        const KeyEstimate e = detectKeyFromNotes(notes, 48000.0);
        EXPECT_EQ(keyName({e.root, e.scale}), "E Minor");
        EXPECT_NEAR(e.score, c.score, 1e-3f) << c.secondStart;
        EXPECT_NEAR(e.confidence, c.confidence, 1e-3f) << c.secondStart;
    }
}

TEST(KeyDetection, NotesWithoutLength)
{
    std::uint16_t uncertain = 0xFFFF;
    const KeyEstimate none = detectKeyFromNotes({}, 48000.0, &uncertain);
    EXPECT_EQ(none.root, 0);
    EXPECT_FLOAT_EQ(none.score, -2.0f);
    EXPECT_FLOAT_EQ(none.confidence, 0.0f);
    EXPECT_EQ(uncertain, 0);

    std::vector<SungNote> open = melody({60, 64, 67});
    for (SungNote& n : open)
        n.length = 0;
    uncertain = 0xFFFF;
    const KeyEstimate zero = detectKeyFromNotes(open, 48000.0, &uncertain);
    EXPECT_FLOAT_EQ(zero.score, -2.0f);
    EXPECT_EQ(uncertain, 0);
}

TEST(KeyDetection, ChromaFunctionsDoNotAllocate)
{
    const Chroma w = ones({2, 4, 6, 7, 9, 11, 1});
    test::AllocationScope scope;
    const KeyEstimate e = detectKeyFromChroma(w);
    const float fit = keyFit(w, {e.root, e.scale});
    const std::uint16_t mask = keyCandidateMask(w, 0.35f);
    const bool raised = hasRaisedSeventh(w, {e.root, e.scale});
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_EQ(e.root, 2);
    EXPECT_FLOAT_EQ(fit, e.score);
    EXPECT_EQ(mask, 0);
    EXPECT_TRUE(raised);
}

} // namespace
} // namespace torvalune
