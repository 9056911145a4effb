// Loads the built VST3 bundle through the framework's plug-in hosting, instantiates it, prepares
// and processes blocks, reads the parameters by name and the latency, and checks that a saved
// state brings back a changed parameter and program. Exits 0 when every check holds.
// With --lead-peak it instead plays a sine through the bundle and prints the main output's level,
// the in-process reference of the host tests under tests/ardour.

#include "settings/ParameterSpec.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

int failures = 0;

void check(bool condition, const juce::String& what)
{
    std::printf("%s %s\n", condition ? "ok  " : "FAIL", what.toRawUTF8());
    if (!condition)
        ++failures;
}

juce::AudioProcessorParameter* findByName(juce::AudioPluginInstance& plugin, const juce::String& name)
{
    for (auto* parameter : plugin.getParameters())
        if (parameter->getName(1024) == name)
            return parameter;
    return nullptr;
}

void processBlocks(juce::AudioPluginInstance& plugin, int blocks, int blockSize)
{
    const int channels = std::max(plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels());
    juce::AudioBuffer<float> buffer(channels, blockSize);
    for (int b = 0; b < blocks; ++b)
    {
        for (int c = 0; c < channels; ++c)
            for (int k = 0; k < blockSize; ++k)
                buffer.setSample(c, k, 0.2f * std::sin(0.05f * static_cast<float>(b * blockSize + k)));
        juce::MidiBuffer midi;
        if (b % 4 == 0)
            midi.addEvent(juce::MidiMessage::noteOn(1, 60, static_cast<juce::uint8>(100)), 0);
        plugin.processBlock(buffer, midi);
    }
}

std::unique_ptr<juce::PluginDescription> describe(const juce::String& bundlePath)
{
    juce::VST3PluginFormat vst3;
    juce::OwnedArray<juce::PluginDescription> types;
    vst3.findAllTypesForFile(types, bundlePath);
    check(types.size() == 1, "the bundle holds one plug-in: " + bundlePath);
    if (types.isEmpty())
        return nullptr;
    return std::make_unique<juce::PluginDescription>(*types[0]);
}

// Plays `seconds` of a sine of the given frequency and peak (dBFS) into every input channel in
// 512-sample blocks and prints the peak of the main output's first channel over the last second,
// in dBFS, as "lead-peak-db <value>".
int leadPeak(const juce::String& bundlePath, double hz, double peakDb)
{
    const auto description = describe(bundlePath);
    if (description == nullptr)
        return 1;
    constexpr double rate = 48000.0;
    constexpr int blockSize = 512;
    constexpr double seconds = 3.0;
    juce::AudioPluginFormatManager formats;
    formats.addFormat(new juce::VST3PluginFormat());
    juce::String error;
    auto plugin = formats.createPluginInstance(*description, rate, blockSize, error);
    if (plugin == nullptr)
    {
        std::printf("FAIL instantiated %s\n", error.toRawUTF8());
        return 1;
    }
    plugin->setRateAndBufferSizeDetails(rate, blockSize);
    plugin->prepareToPlay(rate, blockSize);
    const int channels = std::max(plugin->getTotalNumInputChannels(), plugin->getTotalNumOutputChannels());
    juce::AudioBuffer<float> buffer(channels, blockSize);
    const double amplitude = std::pow(10.0, peakDb / 20.0);
    const auto total = static_cast<std::int64_t>(seconds * rate);
    float peak = 0.0f;
    for (std::int64_t at = 0; at < total; at += blockSize)
    {
        for (int c = 0; c < channels; ++c)
            for (int k = 0; k < blockSize; ++k)
                buffer.setSample(c, k, static_cast<float>(amplitude * std::sin(2.0 * juce::MathConstants<double>::pi * hz
                                                                               * static_cast<double>(at + k) / rate)));
        juce::MidiBuffer midi;
        plugin->processBlock(buffer, midi);
        if (at >= total - static_cast<std::int64_t>(rate))
            peak = std::max(peak, buffer.getMagnitude(0, 0, blockSize));
    }
    plugin->releaseResources();
    std::printf("lead-peak-db %.3f\n", 20.0 * std::log10(std::max(static_cast<double>(peak), 1e-10)));
    return 0;
}

int run(const juce::String& bundlePath)
{
    juce::AudioPluginFormatManager formats;
    formats.addFormat(new juce::VST3PluginFormat());
    const auto loaded = describe(bundlePath);
    if (loaded == nullptr)
        return 1;
    const auto& description = *loaded;
    check(description.name == "Vornhale Halvestra", "name " + description.name);
    check(description.manufacturerName == "Vornhale", "manufacturer " + description.manufacturerName);
    check(!description.isInstrument, "an effect, not an instrument");
    check(description.category.contains("Pitch Shift"), "category " + description.category);

    constexpr double rate = 48000.0;
    constexpr int blockSize = 512;
    juce::String error;
    auto plugin = formats.createPluginInstance(description, rate, blockSize, error);
    check(plugin != nullptr, "instantiated " + error);
    if (plugin == nullptr)
        return 1;

    check(plugin->acceptsMidi() && !plugin->producesMidi(), "MIDI in, no MIDI out");
    plugin->setRateAndBufferSizeDetails(rate, blockSize);
    plugin->prepareToPlay(rate, blockSize);
    // The bundle reports its latency once active; the host reads it before it activates, so a
    // second preparation (as after the host handles the latency-changed restart) sees it.
    plugin->releaseResources();
    plugin->prepareToPlay(rate, blockSize);
    check(plugin->getLatencySamples() == 4448, "latency " + juce::String(plugin->getLatencySamples()));
    processBlocks(*plugin, 40, blockSize);

    const auto& specs = torvalune::parameterSpecs();
    int found = 0;
    for (const auto& spec : specs)
        found += findByName(*plugin, spec.name) != nullptr ? 1 : 0;
    check(found == static_cast<int>(specs.size()), juce::String(found) + " of the 143 parameters found by name");
    check(plugin->getParameters().size() >= static_cast<int>(specs.size()),
          juce::String(plugin->getParameters().size()) + " parameters with the wrapper's own");
    check(plugin->getNumPrograms() >= 47, juce::String(plugin->getNumPrograms()) + " programs");

    auto* level = findByName(*plugin, "Choir Level");
    check(level != nullptr, "Choir Level parameter");
    if (level == nullptr)
        return 1;
    // A program change reaches the bundle with the next processed block, and sets the choir level
    // with the rest of the preset; change the level after it.
    plugin->setCurrentProgram(3);
    processBlocks(*plugin, 2, blockSize);
    level->setValueNotifyingHost(0.25f);
    processBlocks(*plugin, 2, blockSize);
    const auto savedLevel = level->getValue();
    const auto savedProgram = plugin->getCurrentProgram();
    juce::MemoryBlock state;
    plugin->getStateInformation(state);
    check(state.getSize() > 0, "state saved, " + juce::String(state.getSize()) + " bytes");

    level->setValueNotifyingHost(0.9f);
    plugin->setCurrentProgram(7);
    processBlocks(*plugin, 2, blockSize);
    check(std::abs(level->getValue() - 0.9f) < 1e-4f, "parameter changed");

    plugin->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    processBlocks(*plugin, 2, blockSize);
    check(std::abs(level->getValue() - savedLevel) < 1e-4f,
          "parameter restored: " + juce::String(level->getValue()) + " (saved " + juce::String(savedLevel) + ")");
    check(plugin->getCurrentProgram() == savedProgram,
          "program restored: " + juce::String(plugin->getCurrentProgram()) + " (saved " + juce::String(savedProgram) + ")");

    plugin->releaseResources();
    plugin.reset();
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    const bool lead = argc == 5 && std::strcmp(argv[1], "--lead-peak") == 0;
    if (argc != 2 && !lead)
    {
        std::fprintf(stderr, "usage: %s <path to Vornhale Halvestra.vst3>\n"
                             "       %s --lead-peak <path to Vornhale Halvestra.vst3> <Hz> <peak dBFS>\n",
                     argv[0], argv[0]);
        return 2;
    }
    const juce::ScopedJuceInitialiser_GUI juce;
    const auto bundle = juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(argv[lead ? 2 : 1]));
    if (lead)
        return leadPeak(bundle.getFullPathName(), std::atof(argv[3]), std::atof(argv[4]));
    const int result = run(bundle.getFullPathName());
    std::printf("%s\n", result == 0 ? "all checks passed" : "some checks failed");
    return result;
}
