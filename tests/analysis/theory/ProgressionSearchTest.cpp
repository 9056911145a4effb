#include "analysis/theory/ProgressionSearch.h"

#include <gtest/gtest.h>

namespace torvalune {
namespace {

const std::vector<std::int32_t> kAllDegrees = {0, 1, 2, 3, 4, 5, 6};
const std::vector<std::int32_t> kReducedDegrees = {0, 3, 4, 5};

DegreeWindow windowOf(std::initializer_list<int> pcs)
{
    DegreeWindow w;
    for (int pc : pcs)
        w.weight[static_cast<std::size_t>(pc)] += 1.0f;
    return w;
}

TEST(ProgressionSearch, TriadsAndToneWeights)
{
    const Key aMinor{9, 1};
    EXPECT_EQ(chordName(degreeTriad(aMinor, 4, true)), "E");
    EXPECT_EQ(chordName(degreeTriad(aMinor, 4, false)), "Em");
    EXPECT_EQ(chordName(degreeTriad({0, 0}, 4, true)), "G");  // only minor-like keys change V
    EXPECT_EQ(chordName(degreeTriad({2, 3}, 4, true)), "A");  // Dorian is minor-like
    EXPECT_EQ(chordName(degreeTriad(aMinor, 3, true)), "Dm"); // only V changes

    const Chord c{0, 0, -1, 1.0f};
    const Key cMajor{0, 0};
    EXPECT_FLOAT_EQ(chordToneWeight(cMajor, c, 0), 1.0f);
    EXPECT_FLOAT_EQ(chordToneWeight(cMajor, c, 4), 0.85f);
    EXPECT_FLOAT_EQ(chordToneWeight(cMajor, c, 7), 0.8f);
    EXPECT_FLOAT_EQ(chordToneWeight(cMajor, c, 2), -0.25f);
    EXPECT_FLOAT_EQ(chordToneWeight(cMajor, c, 6), -1.0f);
}

TEST(ProgressionSearch, ShortMelodies)
{
    struct Case
    {
        const char* name;
        Key key;
        bool raised;
        std::uint16_t uncertain;
        std::vector<DegreeWindow> windows;
        std::vector<std::int32_t> candidates;
        std::vector<std::int32_t> degrees;
        float fit;
    };
    const float triadFit = (1.0f + 0.85f + 0.8f) / 3.0f;
    const Case cases[] = {
        {"C F G C arpeggios", {0, 0}, false, 0,
         {windowOf({0, 4, 7}), windowOf({5, 9, 0}), windowOf({7, 11, 2}), windowOf({0, 4, 7})},
         kAllDegrees, {0, 3, 4, 0}, triadFit},
        // A lone window also gets the closing reward for I: G alone fits V (1.1) better than I
        // (1.05) until the 0.2 is added.
        {"G alone", {0, 0}, false, 0, {windowOf({7})}, kAllDegrees, {0}, 0.8f},
        {"E alone", {0, 0}, false, 0, {windowOf({4})}, kAllDegrees, {0}, 0.85f},
        // Silent windows: priors and transitions decide (I, then V back to I).
        {"two silent windows", {0, 0}, false, 0, {DegreeWindow{}, DegreeWindow{}}, kAllDegrees,
         {4, 0}, 0.0f},
        // An uncertain C penalises I and vi: the lone E is then harmonised by iii.
        {"E with C uncertain", {0, 0}, false, 1 << 0, {windowOf({4})}, kAllDegrees, {2}, 1.0f},
        // G# sung in A minor: with the raised seventh V is E major and fits it.
        {"A minor, G# B E", {9, 1}, true, 0, {windowOf({9, 0, 4}), windowOf({8, 11, 4}),
         windowOf({9, 0, 4})}, kAllDegrees, {0, 4, 0}, triadFit},
        {"reduced list", {0, 0}, false, 0, {windowOf({2, 5, 9}), windowOf({7, 11, 2})},
         kReducedDegrees, {3, 4}, (1.0f + 0.85f - 0.25f) / 3 / 2 + triadFit / 2},
        {"candidates taken modulo 7", {0, 0}, false, 0, {windowOf({5, 9, 0})}, {10, -7}, {3}, triadFit},
    };
    for (const Case& c : cases)
    {
        std::vector<std::int32_t> out = {99, 99, 99, 99, 99, 99};
        const float fit = voiceProgression(c.windows, c.key, c.raised, c.uncertain, c.candidates, out);
        EXPECT_EQ(out, c.degrees) << c.name;
        EXPECT_NEAR(fit, c.fit, 1e-5f) << c.name;
    }
}

TEST(ProgressionSearch, UncertainNotesCanMakeTheFitNegative)
{
    // Every chord holds C, so all lose 0.35; a silent window's fit is then -0.35.
    std::vector<std::int32_t> out;
    const float fit = voiceProgression({DegreeWindow{}}, {0, 0}, false, 0xFFF, kAllDegrees, out);
    EXPECT_EQ(out, std::vector<std::int32_t>{0});
    EXPECT_NEAR(fit, -0.35f, 1e-6f);
}

TEST(ProgressionSearch, DegenerateInputs)
{
    std::vector<std::int32_t> out = {1, 2};
    EXPECT_FLOAT_EQ(voiceProgression({}, {0, 0}, false, 0, kAllDegrees, out), 0.0f);
    EXPECT_TRUE(out.empty());
    EXPECT_FLOAT_EQ(voiceProgression({windowOf({0}), windowOf({7})}, {0, 0}, false, 0, {}, out), 0.0f);
    EXPECT_EQ(out, (std::vector<std::int32_t>{0, 0}));
}

} // namespace
} // namespace torvalune
