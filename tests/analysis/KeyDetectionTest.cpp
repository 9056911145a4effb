#include "analysis/KeyDetection.h"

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
