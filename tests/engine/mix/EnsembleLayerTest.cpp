#include "engine/mix/EnsembleLayerPlayer.h"

#include "banks/DevelopmentBank.h"
#include "banks/SingerSourceBank.h"
#include "engine/core/EngineHarness.h"
#include "support/AllocationCounter.h"
#include "support/EngineTestAccess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace torvalune {
namespace {

constexpr std::int32_t kStep = 128;

struct UnitSpec
{
    std::int32_t vowelRow = 2;
    float value = 0.5f;          // every sample
    std::size_t length = 4800;
    std::int32_t sustainStart = 1000;
    std::int32_t sustainEnd = 3000;
    float sourcePitch = 261.6255653f; // MIDI 60
};

BankUnit ensembleUnit(const UnitSpec& spec)
{
    auto sample = makeSampleData();
    sample->samples.assign(spec.length, spec.value);
    sample->sustainStart = spec.sustainStart;
    sample->sustainEnd = spec.sustainEnd;
    sample->sourcePitch = spec.sourcePitch;
    sample->rms = 0.1f; // level factor 1
    BankUnit unit;
    unit.unitClass = kUnitClassEnsemble;
    unit.vowelRow = spec.vowelRow;
    unit.pitchHz = spec.sourcePitch;
    unit.sample = sample;
    return unit;
}

BankUnitSet setOf(const std::vector<UnitSpec>& specs)
{
    BankUnitSet set;
    for (const UnitSpec& spec : specs)
        set.addUnit(ensembleUnit(spec));
    return set;
}

std::vector<float> render(EnsembleLayerPlayer& player, const BankUnitSet* set, std::int32_t vowel, float gain,
                          float pitch = 60.0f)
{
    std::vector<float> out(kStep, 7.0f);
    player.render(out.data(), kStep, set, vowel, pitch, 0.5f, gain);
    return out;
}

TEST(EnsembleLayerPlayer, TheFirstUnitStartsAtOnceAndTheGainRampsOverTheStep)
{
    const BankUnitSet set = setOf({UnitSpec{}});
    EnsembleLayerPlayer player;
    const std::vector<float> out = render(player, &set, 2, 1.0f);
    for (std::int32_t k = 0; k < kStep; ++k)
        ASSERT_NEAR(out[static_cast<std::size_t>(k)], 0.5f * static_cast<float>(k) / kStep, 1e-6f) << k;
    EXPECT_EQ(player.voices[0].fade, 1.0f);
    EXPECT_NEAR(player.voices[0].position, kStep, 1e-2); // MIDI 60 on a 60 unit: one sample per sample
    EXPECT_EQ(player.lastGain, 1.0f);

    // Gain 0 ramps down over one step, then the player is silent with no gain left.
    const std::vector<float> down = render(player, &set, 2, 0.0f);
    EXPECT_GT(down[0], 0.49f);
    const std::vector<float> after = render(player, &set, 2, 0.0f);
    EXPECT_EQ(after, std::vector<float>(kStep, 0.0f));
    EXPECT_EQ(player.lastGain, 0.0f);
    // No set: silence at once.
    render(player, &set, 2, 1.0f);
    EXPECT_EQ(render(player, nullptr, 2, 1.0f), std::vector<float>(kStep, 0.0f));
    EXPECT_EQ(player.lastGain, 0.0f);
}

TEST(EnsembleLayerPlayer, AUnitChangeMidFadeDropsTheOlderFadingUnitAtOnce)
{
    // Rows 2 (AH), 0 and 10: three clearly different vowels.
    const BankUnitSet set = setOf({UnitSpec{2}, UnitSpec{0}, UnitSpec{10}});
    const BankUnit* a = &set.units[0];
    const BankUnit* b = &set.units[1];
    const BankUnit* c = &set.units[2];
    EnsembleLayerPlayer player;
    render(player, &set, 2, 1.0f);
    ASSERT_EQ(player.current, a);
    render(player, &set, 0, 1.0f);
    ASSERT_EQ(player.voices[0].unit, b);
    EXPECT_NEAR(player.voices[0].position, 1000.0 + kStep, 1e-2); // a later unit starts at its loop start
    EXPECT_EQ(player.voices[1].unit, a);
    for (int s = 0; s < 9; ++s)
        render(player, &set, 0, 1.0f);
    EXPECT_NEAR(player.voices[0].fade, 10.0f * kStep / 3840.0f, 1e-5f);
    render(player, &set, 10, 1.0f);
    EXPECT_EQ(player.voices[0].unit, c);
    EXPECT_EQ(player.voices[1].unit, b);
    EXPECT_EQ(player.voices[1].fadeTarget, 0.0f);

    // The cross-fade lasts 80 ms: after it the fading unit is gone.
    for (int s = 0; s < 40; ++s)
        render(player, &set, 10, 1.0f);
    EXPECT_EQ(player.voices[1].unit, nullptr);
    EXPECT_EQ(player.voices[0].fade, 1.0f);
}

// Loop points outside the audio are taken to its ends: a loop end past the samples loops at the
// last sample instead of playing a silent gap, and a negative loop start reads nothing before
// sample 0 (AddressSanitizer watches the reads).
TEST(EnsembleLayerPlayer, LoopPointsOutsideTheAudioAreClamped)
{
    UnitSpec bad;
    bad.length = 1000;
    bad.sustainStart = -300;
    bad.sustainEnd = 5000;
    UnitSpec other = bad;
    other.vowelRow = 0;
    const BankUnitSet set = setOf({bad, other});
    EnsembleLayerPlayer player;
    render(player, &set, 2, 1.0f);
    render(player, &set, 0, 1.0f); // the second starts at its (clamped) loop start
    EXPECT_NEAR(player.voices[0].position, kStep, 1e-2);
    for (int s = 0; s < 200; ++s)
    {
        const std::vector<float> out = render(player, &set, 0, 1.0f);
        float quietest = 1.0f;
        for (const float v : out)
            quietest = std::min(quietest, std::fabs(v));
        ASSERT_GT(quietest, 0.0f) << "silent gap at step " << s;
        ASSERT_GE(player.voices[0].position, 0.0);
        ASSERT_LE(player.voices[0].position, 1000.0);
    }
}

// A unit without a pitch plays silence, and its read position neither runs away nor overflows.
TEST(EnsembleLayerPlayer, APitchlessUnitIsSilentAndItsPositionStaysPut)
{
    UnitSpec pitchless;
    pitchless.sourcePitch = 0.0f;
    const BankUnitSet set = setOf({pitchless});
    EnsembleLayerPlayer player;
    for (int s = 0; s < 100; ++s)
        ASSERT_EQ(render(player, &set, 2, 1.0f), std::vector<float>(kStep, 0.0f));
    EXPECT_EQ(player.voices[0].position, 0.0);
    // A NaN pitch is as silent.
    UnitSpec pitched;
    const BankUnitSet ok = setOf({pitched});
    EnsembleLayerPlayer other;
    EXPECT_EQ(render(other, &ok, 2, 1.0f, std::nanf("")), std::vector<float>(kStep, 0.0f));
    EXPECT_TRUE(std::isfinite(other.voices[0].position));
}

TEST(EnsembleLayerPlayer, AUnitWithoutALoopRunsOutAndRenderAllocatesNothing)
{
    UnitSpec once;
    once.length = 300;
    once.sustainStart = 0;
    once.sustainEnd = 0;
    const BankUnitSet set = setOf({once});
    EnsembleLayerPlayer player;
    test::AllocationScope allocations;
    render(player, &set, 2, 1.0f);
    render(player, &set, 2, 1.0f);
    const std::vector<float> third = render(player, &set, 2, 1.0f);
    EXPECT_EQ(third[kStep - 1], 0.0f);
    EXPECT_EQ(allocations.allocations(), 3u); // the test's own output vectors
}

} // namespace
} // namespace torvalune

namespace torvalune {
namespace {

TEST(EnsembleLayer, TheLoudestSingersMostWeightedVowelLeads)
{
    std::array<EnsembleSinger, 3> singers{};
    singers[0] = {0.4f, {0.2f, 0.7f, 0.1f}, {1, 5, 9}};
    singers[1] = {0.4f, {0.9f, 0.0f, 0.1f}, {3, 2, 2}}; // as loud: the lower slot wins
    singers[2] = {0.1f, {1.0f, 0.0f, 0.0f}, {7, 2, 2}};
    EnsembleTarget t = ensembleTarget(singers.data(), 3);
    EXPECT_EQ(t.vowel, 5);
    EXPECT_FLOAT_EQ(t.averageLevel, 0.3f);
    singers[0].vowelWeights = {0.5f, 0.5f, 0.0f}; // a tie between rows goes to the earlier one
    EXPECT_EQ(ensembleTarget(singers.data(), 3).vowel, 1);
    t = ensembleTarget(singers.data(), 0);
    EXPECT_EQ(t.vowel, 2);
    EXPECT_EQ(t.averageLevel, 0.0f);
    EXPECT_EQ(ensembleDefaultPitch(1), 63.0f); // alto without a current note
}

// Nine sounding singers at a mean envelope of 0.5, "body" 1, section gain 1: the smoothed level
// approaches 0.5 at 0.3 per step and the gain 3 x 0.5.
TEST(EnsembleLayer, NineSingersGiveThreeTimesTheirLevel)
{
    std::array<EnsembleSinger, 9> singers{};
    for (std::size_t i = 0; i < singers.size(); ++i)
        singers[i].envelope = i % 2 == 0 ? 0.6f : 0.4f;
    singers[8].envelope = 0.5f;
    float level = 0.0f;
    for (int step = 0; step < 40; ++step)
        level += (ensembleTarget(singers.data(), 9).averageLevel - level) * 0.3f;
    EXPECT_NEAR(level, 0.5f, 1e-4f);
    EXPECT_NEAR(ensembleLayerGain(9, level, 1.0f, 1.0f), 1.5f, 1e-3f);
    EXPECT_EQ(ensembleLayerGain(0, 0.5f, 1.0f, 1.0f), 0.5f); // no singer counts as one
}

std::shared_ptr<const SingerSourceBank> bankWithEnsembles()
{
    std::unique_ptr<SingerSourceBank> bank = makeDevelopmentBank(2, 7);
    for (BankUnitSet& set : bank->ensembles)
        set.addUnit(ensembleUnit(UnitSpec{}));
    return bank;
}

// The layer's stage voices 96..99 are placed while "body" is above 0.001 and the bank has
// ensemble units, and switched off otherwise; the engine allocates and locks nothing meanwhile.
TEST(EnsembleLayer, BodyAndTheBankDecideWhetherTheLayerIsPlaced)
{
    struct Case
    {
        const char* name;
        float body;
        bool ensembles;
        bool placed;
    };
    const Case cases[] = {
        {"body 1 with ensemble units", 1.0f, true, true},
        {"body 0.001", 0.001f, true, false},
        {"no ensemble units", 1.0f, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        test::EngineHarness h;
        h.engine->setBank(c.ensembles ? bankWithEnsembles() : std::shared_ptr<const SingerSourceBank>(makeDevelopmentBank(2, 7)));
        h.settings.body = c.body;
        for (int s = 0; s < 4; ++s)
            h.step();
        for (int j = 0; j < 4; ++j)
        {
            ASSERT_GT(h.engine->identities().sections[static_cast<std::size_t>(j)].soundingCount, 0);
            EXPECT_EQ(EngineTestAccess::choirStage(*h.engine).voices[static_cast<std::size_t>(96 + j)].active, c.placed) << j;
            EXPECT_EQ(EngineTestAccess::ensemblePlayer(*h.engine, j).sampleRate, 48000);
        }
    }
}

} // namespace
} // namespace torvalune
