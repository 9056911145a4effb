#pragma once

#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"
#include "plugin/TorvaluneProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace torvalune::test {

// The transport one block sees: what a host's play head reports. nullopt fields are not given.
struct HostTransport
{
    bool hasPosition = true; // false: the play head reports nothing
    bool playing = false;
    std::optional<std::int64_t> timeSamples = 0;
    std::optional<double> bpm = 120.0;
    std::optional<double> ppq = 0.0;
    std::optional<double> barStartPpq = 0.0;
    int numerator = 4;
    int denominator = 4;
    bool looping = false;
    std::optional<std::pair<double, double>> loopPpq; // start, end
};

// A play head that reports a scripted transport.
class ScriptedPlayHead final : public juce::AudioPlayHead
{
public:
    HostTransport transport;
    juce::Optional<PositionInfo> getPosition() const override;
};

// Hosts one TorvaluneProcessor for a test: HOME and the XDG folders point at a temporary folder
// (made before the processor, so its banks-folder scan sees it), layouts are set, the processor is
// prepared and fed blocks of input and MIDI under a scripted play head; the outputs of every block
// are kept, channel by channel.
class PluginTestHost
{
public:
    // prepareHome runs after the temporary folders exist and before the processor is made.
    explicit PluginTestHost(const std::function<void(const TempFolder&)>& prepareHome = {});
    ~PluginTestHost();

    TorvaluneProcessor& processor() noexcept { return *processor_; }
    const TempFolder& home() const noexcept { return home_; }
    ScopedEnvironment& environment() noexcept { return environment_; }

    // Main input, main output and side-chain channel counts (0 disables); the other outputs stay
    // as they are unless extraOutputs enables that many of them in stereo.
    bool setLayout(int mainIn, int mainOut, int side = 0, int extraOutputs = 0);
    void prepare(double sampleRate, int blockSize);

    // One block of numSamples samples; every input channel carries input(sample index from the
    // start of the run). The play head reports `transport` (or nothing when there is no play head).
    juce::AudioBuffer<float>& process(int numSamples, const HostTransport& transport,
                                      const juce::MidiBuffer& midi = {},
                                      const std::function<float(std::int64_t)>& input = {});
    void removePlayHead() { usePlayHead_ = false; }

    // Everything the main output produced so far, per channel.
    const std::vector<std::vector<float>>& mainOutput() const noexcept { return output_; }
    const juce::AudioBuffer<float>& lastBuffer() const noexcept { return buffer_; }

private:
    juce::ScopedJuceInitialiser_GUI juce_;
    TempFolder home_{"torvalune-host"};
    ScopedEnvironment environment_;
    ScriptedPlayHead playHead_;
    std::unique_ptr<TorvaluneProcessor> processor_;
    juce::AudioBuffer<float> buffer_;
    std::vector<std::vector<float>> output_;
    std::int64_t inputPosition_ = 0;
    bool usePlayHead_ = true;
};

} // namespace torvalune::test
