/*
 * Checks the processor's parameter tree, programs, presets, harmony variations and morph through
 * its public calls. A test that needs a processor builds its own PluginTestHost, so settings don't
 * carry over from one test to the next. Many expected values come from parameterSpecs() and
 * presetAt() and follow changes to those tables, while totals such as 47 programs and 20 song
 * parameters are fixed numbers. Values are set in their own units and read back through plain().
 */
#include "support/PluginTestHost.h"

#include "settings/ParameterSpec.h"
#include "settings/presets/PresetLibrary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace torvalune {
namespace {

using test::PluginTestHost;

juce::RangedAudioParameter& parameter(TorvaluneProcessor& processor, const char* id)
{
    auto* p = processor.getParameters().getParameter(id);
    EXPECT_NE(p, nullptr) << id;
    return *p;
}

// getValue() gives the stored position from 0 to 1; the parameter's own range turns it back into
// units, so a mode set as 2.0 can be compared as 2.0.
float plain(TorvaluneProcessor& processor, const char* id)
{
    auto& p = parameter(processor, id);
    return p.convertFrom0to1(p.getValue());
}

// The unit must match exactly, so "" finds only rows without a unit, and both ends of the range
// count as inside. The first match in table order wins; nullptr means that no row fits.
const ParameterSpec* firstFloatRow(const char* unit, float value)
{
    for (const auto& spec : parameterSpecs())
        if (spec.kind == ParameterKind::Float && std::strcmp(spec.unit, unit) == 0 && spec.minValue <= value
            && value <= spec.maxValue)
            return &spec;
    return nullptr;
}

TEST(Parameters, TreeHasOneParameterPerRowInTableOrder)
{
    PluginTestHost host;
    const auto& list = host.processor().getParameters().processor.getParameters();
    ASSERT_EQ(list.size(), static_cast<int>(parameterCount));
    for (std::size_t i = 0; i < parameterCount; ++i)
    {
        auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*>(list[static_cast<int>(i)]);
        ASSERT_NE(withId, nullptr);
        EXPECT_EQ(withId->getParameterID(), parameterSpecs()[i].id);
        EXPECT_EQ(withId->getName(100), parameterSpecs()[i].name);
    }
}

TEST(Parameters, FloatTextsCarryTheUnitAndItsDecimals)
{
    struct Case
    {
        const char* unit;
        float value;
        const char* text;
    };
    const Case cases[] = {
        {"s", 2.0f, "2.0 s"}, {"dB", -6.0f, "-6.0 dB"}, {"%", 50.0f, "50 %"}, {"%", 12.5f, "12.5 %"},
        {"", 0.35f, "0.35"},  {"m", 1.5f, "1.5 m"},
    };
    PluginTestHost host;
    for (const auto& c : cases)
    {
        const auto* spec = firstFloatRow(c.unit, c.value);
        if (spec == nullptr)
        {
            ADD_FAILURE() << "no float row with unit '" << c.unit << "' around " << c.value;
            continue;
        }
        auto& p = parameter(host.processor(), spec->id);
        // getText() takes the position from 0 to 1, so the value goes through the row's range
        // first; 100 is only the longest text allowed.
        EXPECT_EQ(p.getText(p.convertTo0to1(c.value), 100), c.text) << spec->id;
        // Text back to value: the leading number, the unit ignored.
        EXPECT_NEAR(p.convertFrom0to1(p.getValueForText(c.text)), c.value, 1e-3f) << spec->id;
    }
}

TEST(Parameters, ProgramIndexIsClampedIntoThePresets)
{
    PluginTestHost host;
    auto& processor = host.processor();
    // With 47 programs the valid indices are 0 to 46, so -3 lands on 0 and 1000 on 46. A name
    // asked for past the end is the last preset's.
    EXPECT_EQ(processor.getNumPrograms(), 47);
    processor.setCurrentProgram(-3);
    EXPECT_EQ(processor.getCurrentProgram(), 0);
    processor.setCurrentProgram(1000);
    EXPECT_EQ(processor.getCurrentProgram(), 46);
    EXPECT_EQ(processor.getProgramName(1000), juce::String(presetAt(46).name));
}

TEST(Parameters, PresetLeavesTheSongParametersAndResetsMorphLeadAndOffsets)
{
    PluginTestHost host;
    auto& processor = host.processor();
    processor.setParameter("mode", 2.0f);
    processor.setParameter("key", 5.0f);
    processor.setParameter("take", 3.0f);
    processor.setParameter("bypass", 1.0f);
    processor.setParameter("morph", 0.7f);
    processor.setParameter("leadx", 3.0f);
    processor.setSingerOffset(7, 1.0f, -2.0f);
    const float modeBefore = plain(processor, "mode");
    const float keyBefore = plain(processor, "key");
    const float takeBefore = plain(processor, "take");

    const int index = 5;
    processor.applyPreset(index);
    EXPECT_EQ(plain(processor, "mode"), modeBefore);
    EXPECT_EQ(plain(processor, "key"), keyBefore);
    EXPECT_EQ(plain(processor, "take"), takeBefore);
    EXPECT_EQ(plain(processor, "bypass"), 1.0f);
    EXPECT_EQ(plain(processor, "morph"), 0.0f);
    EXPECT_EQ(plain(processor, "leadx"), 0.0f);
    // isSongParameter() counts leady as a song parameter, yet it has to be 0 after a preset. The
    // loop further down skips such ids, so this line is its only check here.
    EXPECT_EQ(plain(processor, "leady"), 0.0f);
    for (const auto& offset : processor.copySingerOffsets())
        EXPECT_EQ(offset, std::make_pair(0.0f, 0.0f));
    EXPECT_EQ(processor.getCurrentProgram(), index);
    EXPECT_EQ(processor.getHarmonyVariation(), presetAt(index).variantIndex);

    // Every other parameter holds the preset's value (its default variant applied).
    const auto& preset = presetAt(index);
    for (const auto& spec : parameterSpecs())
    {
        if (TorvaluneProcessor::isSongParameter(spec.id))
            continue;
        auto& p = parameter(processor, spec.id);
        // The preset's value takes the same trip through the parameter's range as the stored one,
        // so clamping or stepping affects both sides alike.
        const float expected = p.convertFrom0to1(p.convertTo0to1(spec.getter(preset.settings)));
        // The tolerance grows with the value: 0.001 up to a size of 1, but 0.2 for a value of 200.
        EXPECT_NEAR(plain(processor, spec.id), expected, 1e-3f * std::max(1.0f, std::abs(expected))) << spec.id;
    }
    EXPECT_TRUE(processor.getStatus().startsWith(juce::String("Choir: ") + preset.name + " - "));
}

TEST(Parameters, SongParameterIdsAreExact)
{
    EXPECT_TRUE(TorvaluneProcessor::isSongParameter("copyruns"));
    EXPECT_TRUE(TorvaluneProcessor::isSongParameter("leady"));
    EXPECT_FALSE(TorvaluneProcessor::isSongParameter("Mode"));
    EXPECT_FALSE(TorvaluneProcessor::isSongParameter("style"));
    EXPECT_FALSE(TorvaluneProcessor::isSongParameter(nullptr));
    int count = 0;
    for (const auto& spec : parameterSpecs())
        count += TorvaluneProcessor::isSongParameter(spec.id) ? 1 : 0;
    EXPECT_EQ(count, 20);
}

TEST(Parameters, HarmonyVariationIsClampedAndNamed)
{
    // -1 keeps the search going until a preset has at least two variants. With a single one, both
    // clamped ends would be index 0 and the upper check would prove little.
    int withVariants = -1;
    for (int i = 0; i < presetCount() && withVariants < 0; ++i)
        if (presetAt(i).variants.size() >= 2)
            withVariants = i;
    ASSERT_GE(withVariants, 0);
    PluginTestHost host;
    auto& processor = host.processor();
    processor.applyPreset(withVariants);
    const auto& variants = presetAt(withVariants).variants;
    processor.applyHarmonyVariation(-4);
    EXPECT_EQ(processor.getHarmonyVariation(), 0);
    processor.applyHarmonyVariation(1000);
    EXPECT_EQ(processor.getHarmonyVariation(), static_cast<int>(variants.size()) - 1);
    EXPECT_EQ(processor.getStatus(),
              juce::String("Harmony: ") + variants.back().name + " - " + variants.back().description);
}

TEST(Parameters, MorphBlendsOnlyAboveThresholdAndMovesTheMainMicrophone)
{
    PluginTestHost host;
    auto& processor = host.processor();
    // The target must differ from preset 0 in at least one microphone coordinate, or a blend would
    // look the same as no blend.
    int target = -1;
    for (int i = 1; i < presetCount() && target < 0; ++i)
        if (presetAt(i).settings.mainX != presetAt(0).settings.mainX
            || presetAt(i).settings.mainY != presetAt(0).settings.mainY)
            target = i;
    ASSERT_GE(target, 0);
    processor.applyPreset(0);
    processor.setParameter("morphtarget", static_cast<float>(target));
    const auto& a = presetAt(0).settings;
    const auto& b = presetAt(target).settings;

    // 0.0005 lies under the threshold, so the microphone stays exactly at preset 0's place instead
    // of moving by 0.0005 of the way to the target.
    processor.setParameter("morph", 0.0005f);
    auto settings = processor.readSettings();
    EXPECT_TRUE(settings.presetMicValid);
    EXPECT_FLOAT_EQ(settings.presetMicX, a.mainX);
    EXPECT_FLOAT_EQ(settings.presetMicY, a.mainY);

    processor.setParameter("morph", 0.5f);
    settings = processor.readSettings();
    EXPECT_NEAR(settings.presetMicX, 0.5f * (a.mainX + b.mainX), 1e-4f);
    EXPECT_NEAR(settings.presetMicY, 0.5f * (a.mainY + b.mainY), 1e-4f);
    EXPECT_EQ(settings.seed, processor.getSeed());
}

TEST(Parameters, SwitchToArrangeModeLeavesStepWords)
{
    PluginTestHost host;
    auto& processor = host.processor();
    // Both parameters start away from the expected result, so the test passes only if the switch
    // really changes source from 2 to 0 and mode from 0 to 1.
    processor.setParameter("source", 2.0f);
    processor.setParameter("mode", 0.0f);
    processor.switchToArrangeMode();
    EXPECT_EQ(plain(processor, "source"), 0.0f);
    EXPECT_EQ(plain(processor, "mode"), 1.0f);
}

} // namespace
} // namespace torvalune
