/*
 * Runs a processor as a plugin host would, but with a scripted transport and a temporary home. The
 * constructor settles the environment before it creates the processor; a test then calls setLayout
 * if needed, prepare, and process once per block. Each process call hands over the transport,
 * fills the inputs, runs the block in place and appends the main output to the kept channels.
 */
#include "support/PluginTestHost.h"

#include <algorithm>

namespace torvalune::test {

juce::Optional<juce::AudioPlayHead::PositionInfo> ScriptedPlayHead::getPosition() const
{
    if (!transport.hasPosition)
        return {};
    PositionInfo info;
    info.setIsPlaying(transport.playing);
    if (transport.timeSamples)
        info.setTimeInSamples(*transport.timeSamples);
    if (transport.bpm)
        info.setBpm(*transport.bpm);
    if (transport.ppq)
        info.setPpqPosition(*transport.ppq);
    if (transport.barStartPpq)
        info.setPpqPositionOfLastBarStart(*transport.barStartPpq);
    info.setTimeSignature(TimeSignature{transport.numerator, transport.denominator});
    info.setIsLooping(transport.looping);
    if (transport.loopPpq)
        info.setLoopPoints(LoopPoints{transport.loopPpq->first, transport.loopPpq->second});
    return info;
}

PluginTestHost::PluginTestHost(const std::function<void(const TempFolder&)>& prepareHome)
{
    environment_.set("HOME", home_.str());
    environment_.set("XDG_CONFIG_HOME", home_.pathFor(".config"));
    environment_.set("XDG_DATA_HOME", home_.pathFor(".local/share"));
    environment_.set("XDG_CACHE_HOME", home_.pathFor(".cache"));
    environment_.set("XDG_MUSIC_DIR", home_.pathFor("Music"));
    // Cleared so that values from the developer's shell cannot reach the processor; environment_
    // restores them afterwards.
    for (const char* name : {"TORVALUNE_STATUS_FILE", "TORVALUNE_AUTOLOAD_DEMO", "TORVALUNE_AUTOLOAD_FILE",
                             "TORVALUNE_AUTOLOAD_BANK"})
        environment_.set(name, std::nullopt);
    if (prepareHome)
        prepareHome(home_);
    processor_ = std::make_unique<TorvaluneProcessor>();
    processor_->setPlayHead(&playHead_);
}

PluginTestHost::~PluginTestHost()
{
    // Destroyed first, while the play head it points to, the environment and the temporary folder
    // still exist.
    processor_.reset();
}

bool PluginTestHost::setLayout(int mainIn, int mainOut, int side, int extraOutputs)
{
    auto layout = processor_->getBusesLayout();
    const auto set = [](int channels) {
        return channels == 0 ? juce::AudioChannelSet::disabled()
                             : juce::AudioChannelSet::canonicalChannelSet(channels);
    };
    layout.getChannelSet(true, 0) = set(mainIn);
    layout.getChannelSet(false, 0) = set(mainOut);
    layout.getChannelSet(true, 1) = set(side);
    // Bus 0 is the main output, so extras count from 1: with extraOutputs = 2, buses 1 and 2
    // become stereo and later ones are disabled.
    for (int i = 1; i < layout.outputBuses.size(); ++i)
        layout.getChannelSet(false, i) = set(i <= extraOutputs ? 2 : 0);
    return processor_->setBusesLayout(layout);
}

void PluginTestHost::prepare(double sampleRate, int blockSize)
{
    processor_->setRateAndBufferSizeDetails(sampleRate, blockSize);
    processor_->prepareToPlay(sampleRate, blockSize);
    // Drops the output kept from an earlier run. inputPosition_ is not reset, so the input signal
    // continues where it stopped.
    output_.assign(static_cast<std::size_t>(std::max(processor_->getMainBusNumOutputChannels(), 0)), {});
}

juce::AudioBuffer<float>& PluginTestHost::process(int numSamples, const HostTransport& transport,
                                                  const juce::MidiBuffer& midi,
                                                  const std::function<float(std::int64_t)>& input)
{
    playHead_.transport = transport;
    processor_->setPlayHead(usePlayHead_ ? &playHead_ : nullptr);
    // processBlock reads and writes the same buffer, so it needs the larger of the two channel
    // counts.
    const int channels = std::max(processor_->getTotalNumInputChannels(), processor_->getTotalNumOutputChannels());
    buffer_.setSize(channels, numSamples, false, false, true);
    buffer_.clear();
    // Side-chain channels are included and get the same signal as the main input.
    for (int c = 0; c < processor_->getTotalNumInputChannels(); ++c)
        for (int k = 0; k < numSamples; ++k)
            buffer_.setSample(c, k, input ? input(inputPosition_ + k) : 0.0f);
    inputPosition_ += numSamples;
    // A copy, because processBlock may change the events and the caller's buffer is const.
    juce::MidiBuffer events(midi);
    processor_->processBlock(buffer_, events);
    const int mainOut = processor_->getMainBusNumOutputChannels();
    output_.resize(static_cast<std::size_t>(std::max(mainOut, 0)));
    for (int c = 0; c < mainOut; ++c)
    {
        // The bus channel is mapped to its place in the shared buffer, which also carries the
        // other buses.
        const auto* samples = buffer_.getReadPointer(processor_->getChannelIndexInProcessBlockBuffer(false, 0, c));
        output_[static_cast<std::size_t>(c)].insert(output_[static_cast<std::size_t>(c)].end(), samples,
                                                    samples + numSamples);
    }
    return buffer_;
}

} // namespace torvalune::test
