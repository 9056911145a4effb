/*
 * Connects the host's parameters, the ChoirSettings structure and the preset library. One table of
 * specs drives both directions: createLayout builds the parameters from it, readSettings runs its
 * setters over the raw values, and applyPreset and applyHarmonyVariation run its getters and write
 * through setParameter. Song parameters are kept out of presets, so changing the choir leaves the
 * key, mode or mix of a song alone. Presets store the program number before the variation is
 * applied, because the variation looks up its preset by that number.
 */
#include "plugin/TorvaluneProcessor.h"

#include "settings/Morph.h"
#include "settings/ParameterSpec.h"
#include "settings/presets/PresetLibrary.h"
#include "settings/presets/PresetVariant.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace torvalune {

namespace {

// applyPreset skips these when it copies a preset. It then sets three of them, morph, leadx and
// leady, to zero on its own.
constexpr std::array<const char*, 20> kSongParameterIds = {
    "mode", "source", "key", "scale", "take", "drylevel", "blend", "outgain", "morph", "morphtarget",
    "melody", "followdiatonic", "quality", "leadx", "leady", "bypass", "leadmute", "leadsolo",
    "answertime", "copyruns"};

// A morph amount at or below this counts as off, in both the settings blend and the microphone
// position.
constexpr float kMorphThreshold = 0.001f;

// The host's text of a float value: one decimal for seconds, decibels, metres and ratios, two
// otherwise, and six significant digits without trailing zeros for percentages.
juce::String floatValueText(float value, const char* unit)
{
    char text[64];
    const bool percent = std::strcmp(unit, "%") == 0;
    if (percent)
        std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    else
    {
        const bool oneDecimal = std::strcmp(unit, "s") == 0 || std::strcmp(unit, "dB") == 0
                                || std::strcmp(unit, "m") == 0 || std::strcmp(unit, "x") == 0;
        // Examples of the result: 3 dB reads "3.0 dB", 0.25 without a unit reads "0.25", and 12.5
        // percent reads "12.5 %" through the branch above.
        std::snprintf(text, sizeof text, "%.*f", oneDecimal ? 1 : 2, static_cast<double>(value));
    }
    juce::String result(text);
    if (unit[0] != '\0')
        result << " " << unit;
    return result;
}

// Builds the parameter class that fits the spec's kind. An unknown kind gives null, which
// createLayout leaves out of the layout.
std::unique_ptr<juce::RangedAudioParameter> makeParameter(const ParameterSpec& spec)
{
    const juce::ParameterID id(spec.id, 1);
    switch (spec.kind)
    {
        case ParameterKind::Float:
        {
            // The unit is copied into a string that the lambda owns, and a null unit becomes
            // empty, so the text function never compares a null pointer.
            const std::string unit = spec.unit != nullptr ? spec.unit : "";
            auto attributes = juce::AudioParameterFloatAttributes()
                                  .withStringFromValueFunction([unit](float value, int) {
                                      return floatValueText(value, unit.c_str());
                                  })
                                  .withValueFromStringFunction([](const juce::String& text) {
                                      // JUCE reads the leading number and ignores what follows, so
                                      // "-6.0 dB" gives -6; text without a number gives 0, which
                                      // is then subject to the range.
                                      return static_cast<float>(text.getDoubleValue());
                                  });
            // The step of 0 makes the range continuous and the skew of 1 makes it linear.
            return std::make_unique<juce::AudioParameterFloat>(
                id, spec.name, juce::NormalisableRange<float>(spec.minValue, spec.maxValue, 0.0f, 1.0f),
                spec.defaultValue, attributes);
        }
        case ParameterKind::Int:
            return std::make_unique<juce::AudioParameterInt>(id, spec.name, static_cast<int>(spec.minValue),
                                                             static_cast<int>(spec.maxValue),
                                                             static_cast<int>(spec.defaultValue));
        case ParameterKind::Bool:
            return std::make_unique<juce::AudioParameterBool>(id, spec.name, spec.defaultValue >= 0.5f);
        case ParameterKind::Choice:
        {
            juce::StringArray names;
            for (std::int32_t i = 0; i < spec.numChoices; ++i)
                names.add(spec.choices[i]);
            // The quality choice starts at index 1 whatever default its spec carries; changing the
            // table alone does not change it.
            const int defaultIndex = std::strcmp(spec.id, "quality") == 0 ? 1 : static_cast<int>(spec.defaultValue);
            return std::make_unique<juce::AudioParameterChoice>(id, spec.name, names, defaultIndex);
        }
    }
    return nullptr;
}

} // namespace

juce::AudioProcessorValueTreeState::ParameterLayout TorvaluneProcessor::createLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    for (const auto& spec : parameterSpecs())
        if (auto parameter = makeParameter(spec))
            layout.add(std::move(parameter));
    return layout;
}

// Compares the text of the ids, not their addresses. Null is answered with false.
bool TorvaluneProcessor::isSongParameter(const char* id) noexcept
{
    if (id == nullptr)
        return false;
    return std::any_of(kSongParameterIds.begin(), kSongParameterIds.end(),
                       [id](const char* song) { return std::strcmp(song, id) == 0; });
}

// Takes a value in plain units, snaps it to the legal range and converts it to the 0 to 1 scale
// the host uses. The gesture calls frame it as one complete edit for automation. An unknown id is
// ignored.
void TorvaluneProcessor::setParameter(const char* id, float plainValue)
{
    auto* parameter = parameters.getParameter(id);
    if (parameter == nullptr)
        return;
    const auto& range = parameter->getNormalisableRange();
    parameter->beginChangeGesture();
    parameter->setValueNotifyingHost(parameter->convertTo0to1(range.snapToLegalValue(plainValue)));
    parameter->endChangeGesture();
}

// Any thread, the audio thread too: reads atomics and the immutable tables only.
void TorvaluneProcessor::readSettings(ChoirSettings& settings) const noexcept
{
    const auto& specs = parameterSpecs();
    // The two lists run in parallel: value i belongs to spec i, so they must be filled in the same
    // order. A missing value leaves the default in the settings.
    for (std::size_t i = 0; i < specs.size() && i < rawParameterValues.size(); ++i)
        if (const auto* raw = rawParameterValues[i])
            specs[i].setter(settings, raw->load(std::memory_order_relaxed));
    settings.seed = seed.load(std::memory_order_acquire);

    // Blends only after all parameters are in place, since both the target and the amount come
    // from them.
    if (settings.morph > kMorphThreshold)
        settings = morphSettings(settings, presetAt(settings.morphTarget).settings, settings.morph);

    // The microphone position comes from the current preset, not from a parameter, so it is
    // blended here by itself. With mainX 0.2, a target of 0.6 and a morph of 0.25, x becomes 0.3.
    const auto& current = presetAt(currentProgram.load(std::memory_order_relaxed)).settings;
    float x = current.mainX;
    float y = current.mainY;
    if (settings.morph > kMorphThreshold)
    {
        const auto& target = presetAt(settings.morphTarget).settings;
        const float amount = std::clamp(settings.morph, 0.0f, 1.0f);
        x += (target.mainX - x) * amount;
        y += (target.mainY - y) * amount;
    }
    settings.presetMicX = x;
    settings.presetMicY = y;
    settings.presetMicValid = true;
}

ChoirSettings TorvaluneProcessor::readSettings() const noexcept
{
    ChoirSettings settings{};
    readSettings(settings);
    return settings;
}

int TorvaluneProcessor::getNumPrograms() { return presetCount(); }
int TorvaluneProcessor::getCurrentProgram() { return currentProgram.load(); }
// A program change from the host applies the whole preset, including its harmony variation and the
// reset of singer offsets.
void TorvaluneProcessor::setCurrentProgram(int index) { applyPreset(index); }
const juce::String TorvaluneProcessor::getProgramName(int index) { return presetAt(index).name; }

void TorvaluneProcessor::applyPreset(int index)
{
    // Numbers out of range are pulled to the nearest preset: with ten presets, 99 selects number
    // 9.
    const auto c = std::clamp(index, 0, presetCount() - 1);
    const auto& preset = presetAt(c);
    for (const auto& spec : parameterSpecs())
        if (!isSongParameter(spec.id))
            setParameter(spec.id, spec.getter(preset.settings));
    // Must come before the variation, which starts from readSettings: an active morph would be
    // blended into the values it writes back.
    setParameter("morph", 0.0f);
    // applyHarmonyVariation finds its preset through this number, so storing it later would apply
    // a variation of the previous choir.
    currentProgram.store(c);
    applyHarmonyVariation(preset.variantIndex);

    {
        const juce::ScopedLock lock(stateLock);
        singerOffsets.fill({0.0f, 0.0f});
    }
    engine.resetSingerOffsets();
    setParameter("leadx", 0.0f);
    setParameter("leady", 0.0f);
    {
        const juce::ScopedLock lock(stateLock);
        userChoir.clear();
    }
    // Set at the end, so that it replaces the harmony message of the variation applied above.
    setStatus(juce::String("Choir: ") + preset.name + " - " + preset.description);
}

void TorvaluneProcessor::applyHarmonyVariation(int index)
{
    const auto program = currentProgram.load();
    const auto& preset = presetAt(program);
    if (preset.variants.empty())
        return;
    const auto last = static_cast<int>(preset.variants.size()) - 1;
    // Keeps the index inside the list: -3 gives 0, and 9 with four variations gives 3. An empty
    // list has already returned, so last is at least 0.
    const auto v = index < 0 ? 0 : std::min(index, last);

    auto settings = readSettings();
    // Starts from the current settings and overwrites only the arrangement fields, then writes
    // back only the arrangement parameters, so the sound settings the user has changed survive a
    // new variation.
    copyArrangementFields(settings, presetSettings(program, v));
    for (const auto& id : arrangementParameterIds())
        if (const auto* spec = findParameterSpec(id))
            setParameter(spec->id, spec->getter(settings));
    harmonyVariation.store(v);
    const auto& variant = preset.variants[static_cast<std::size_t>(v)];
    setStatus(juce::String("Harmony: ") + variant.name + " - " + variant.description);
}

void TorvaluneProcessor::switchToArrangeMode()
{
    const auto settings = readSettings();
    // Only the step source is exchanged for live; other sources stay. The stored variation is then
    // applied again, which resets the arrangement parameters to that variation.
    if (settings.lyricSource() == LyricSource::step)
        setParameter("source", static_cast<float>(LyricSource::live));
    setParameter("mode", static_cast<float>(ChoirMode::arrange));
    applyHarmonyVariation(harmonyVariation.load());
}

// The words come from the syllables of the current analysis, not from the stored lyrics text, so
// the list is empty until an analysis exists.
juce::StringArray TorvaluneProcessor::typedWords() const
{
    const juce::ScopedLock lock(stateLock);
    juce::StringArray words;
    if (analysis != nullptr)
        for (const auto& syllable : analysis->syllables)
            words.add(juce::String(syllable.text));
    return words;
}

} // namespace torvalune
