#include "plugin/TorvaluneProcessor.h"

#include "analysis/records/Ctl1.h"
#include "plugin/jobs/VocalFileReader.h"
#include "plugin/state/FramesCodec.h"
#include "plugin/state/StateText.h"
#include "settings/dsp/AudioHelpers.h"
#include "settings/dsp/WavFile.h"
#include "settings/presets/PresetLibrary.h"
#include "studio/dsp/SilenceGate.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace torvalune {
namespace {

constexpr std::uint32_t kStateMagic = 0x21324356; // "VC2!"

juce::String int64Text(std::int64_t value) { return juce::String(static_cast<juce::int64>(value)); }

// A trim as a learn can make it: from the silence gate's lead before the capture's start (a
// negative trim) to the end of the longest capture. A forged one would have the export write
// silence without end.
std::int64_t learnableTrim(std::int64_t trim, double rate)
{
    studio::SilenceGate gate;
    gate.init(rate);
    const auto longest = static_cast<std::int64_t>(TorvaluneProcessor::kCaptureSeconds * rate);
    return std::clamp(trim, -gate.lead, longest);
}

// The restored "PARAMS": a PARAM whose value the framework would read as NaN or infinity is
// dropped, so that parameter keeps its value as for a missing child (the range clamp lets NaN
// through).
juce::ValueTree finiteParameters(const juce::ValueTree& saved)
{
    auto tree = saved.createCopy();
    for (int i = tree.getNumChildren(); --i >= 0;)
    {
        const auto child = tree.getChild(i);
        if (!child.hasProperty("value"))
            continue;
        const auto text = child.getProperty("value").toString();
        if (!std::isfinite(text.getDoubleValue()) || text.containsIgnoreCase("nan") || text.containsIgnoreCase("inf"))
            tree.removeChild(i, nullptr);
    }
    return tree;
}

} // namespace

// Any thread but the audio thread; the state lock not held. Kept only while the analysis they
// were made from is still the current one.
TorvaluneProcessor::SavedTimelineTexts TorvaluneProcessor::keepTimelineTexts(const VocalAnalysis& from,
                                                                             std::uint64_t generation)
{
    SavedTimelineTexts texts;
    texts.generation = generation;
    texts.text = juce::String::fromUTF8(writeCtl1(from).c_str());
    texts.frames = encodeFrames(from.frames);
    const juce::ScopedLock lock(stateLock);
    if (generation == analysisGeneration)
        savedTimeline = texts;
    return texts;
}

// Host thread. The tree lock (copyState) and the state lock are taken one after the other,
// never together; the Timeline texts are made after the state lock from a copy, once per
// analysis, and kept for the saves that follow.
void TorvaluneProcessor::getStateInformation(juce::MemoryBlock& data)
{
    try
    {
        juce::ValueTree tree("TORVALUNE");
        tree.setProperty("version", 1, nullptr);
        tree.appendChild(parameters.copyState(), nullptr);
        tree.setProperty("seed", int64Text(static_cast<std::int64_t>(seed.load())), nullptr);
        tree.setProperty("preset", currentProgram.load(), nullptr);
        tree.setProperty("variation", harmonyVariation.load(), nullptr);

        std::unique_ptr<VocalAnalysis> held;
        std::int64_t heldHostStart = 0;
        bool heldLyricsOnly = false;
        bool timelineSaved = false;
        SavedTimelineTexts texts;
        {
            const juce::ScopedLock lock(stateLock);
            tree.setProperty("userChoir", userChoir, nullptr);
            tree.setProperty("lyrics", lyrics, nullptr);
            tree.setProperty("chords", chords, nullptr);
            tree.setProperty("secondsPerChord", secondsPerChord, nullptr);
            tree.setProperty("vocalFile", vocalFile, nullptr);
            tree.setProperty("studioVocal", studioVocal, nullptr);
            tree.setProperty("studioVocalStart", int64Text(studioVocalStart), nullptr);
            tree.setProperty("studioVocalTrim", int64Text(studioVocalTrim), nullptr);
            tree.setProperty("bankFolder", bankFolder, nullptr);
            tree.setProperty("arrangement", arrangementHash, nullptr);
            if (analysis != nullptr)
            {
                timelineSaved = true;
                heldHostStart = hostStart;
                heldLyricsOnly = lyricsOnly;
                if (savedTimeline.generation == analysisGeneration)
                    texts = savedTimeline;
                else
                {
                    held = std::make_unique<VocalAnalysis>(*analysis);
                    texts.generation = analysisGeneration;
                }
            }
        }
        if (timelineSaved)
        {
            if (held != nullptr)
            {
                const auto generation = texts.generation;
                texts = keepTimelineTexts(*held, generation);
                held.reset();
            }
            juce::ValueTree timeline("Timeline");
            timeline.setProperty("text", texts.text, nullptr);
            timeline.setProperty("hostStart", int64Text(heldHostStart), nullptr);
            timeline.setProperty("lyricsOnly", heldLyricsOnly, nullptr);
            timeline.setProperty("frameSize", static_cast<int>(sizeof(AnalysisFrame)), nullptr);
            timeline.setProperty("frames", texts.frames, nullptr);
            tree.appendChild(timeline, nullptr);
        }
        tree.setProperty("singerOffsets", formatSingerOffsets(copySingerOffsets()), nullptr);

        if (const auto xml = tree.createXml())
            copyXmlToBinary(*xml, data);
    }
    catch (...)
    {
        // Out of memory while saving: the host gets no state rather than a crash.
        data.reset();
    }
}

// Host thread. Everything slow (the XML, the lead WAV, the frames) is done before the state lock
// is taken; under it the results are only assigned. Never blocks the audio thread: the engine
// takes offsets and performances through its command ring.
void TorvaluneProcessor::setStateInformation(const void* data, int size)
{
    try
    {
        // 1. The container: magic, a positive length, the text (never read beyond the data).
        if (data == nullptr || size <= 8)
            return;
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        const auto magic = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8
                         | static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
        const auto length = static_cast<std::int32_t>(static_cast<std::uint32_t>(bytes[4])
                                                      | static_cast<std::uint32_t>(bytes[5]) << 8
                                                      | static_cast<std::uint32_t>(bytes[6]) << 16
                                                      | static_cast<std::uint32_t>(bytes[7]) << 24);
        if (magic != kStateMagic || length <= 0)
            return;
        const auto textBytes = std::min<std::size_t>(static_cast<std::size_t>(length), static_cast<std::size_t>(size) - 8);
        const auto* text = reinterpret_cast<const char*>(bytes + 8);
        // The framework's parser recurses per element and per entity: such text would overflow
        // the stack.
        const auto textLength = strnlen(text, textBytes);
        // Invalid UTF-8 makes the framework's string walk past its end.
        if (!juce::CharPointer_UTF8::isValidString(text, static_cast<int>(textLength))
            || xmlTextIsRefused(text, textLength))
            return;
        const auto xml = juce::XmlDocument::parse(juce::String::fromUTF8(text, static_cast<int>(textLength)));
        if (xml == nullptr)
            return;

        // 2. The tree.
        const auto tree = juce::ValueTree::fromXml(*xml);
        if (!tree.hasType("TORVALUNE"))
            return;

        // 3. The parameters, under the tree's lock only.
        if (const auto saved = tree.getChildWithName(parameters.state.getType()); saved.isValid())
            parameters.replaceState(finiteParameters(saved));

        // 4. Seed, program (clamped into the presets) and variation (clamped into its list).
        if (tree.hasProperty("seed"))
            seed.store(static_cast<std::uint64_t>(tree.getProperty("seed").toString().getLargeIntValue()),
                       std::memory_order_release);
        const auto program = std::clamp(static_cast<int>(tree.getProperty("preset", 0)), 0, presetCount() - 1);
        currentProgram.store(program);
        const auto& preset = presetAt(program);
        const auto lastVariant = std::max(static_cast<int>(preset.variants.size()) - 1, 0);
        harmonyVariation.store(std::clamp(static_cast<int>(tree.getProperty("variation", preset.variantIndex)), 0, lastVariant));

        // 5.
        {
            const juce::ScopedLock lock(stateLock);
            userChoir = tree.getProperty("userChoir").toString();
        }

        // 6. Offsets: all back to the centre, then the saved ones (finite, within 100 m).
        {
            const juce::ScopedLock lock(stateLock);
            singerOffsets.fill({0.0f, 0.0f});
        }
        engine.resetSingerOffsets();
        for (const auto& offset : parseSingerOffsets(tree.getProperty("singerOffsets").toString()))
            setSingerOffset(offset.slot, offset.x, offset.y);

        // 9, read ahead: the lead WAV, when it is a readable file at the current rate.
        const auto vocalPath = tree.getProperty("studioVocal").toString();
        std::vector<float> lead;
        bool leadRead = false;
        std::int64_t leadSilenced = 0;
        if (vocalPath.isNotEmpty() && juce::File::isAbsolutePath(vocalPath))
        {
            const juce::File file(vocalPath);
            WavAudio wav;
            if ((!restorablePath || restorablePath(file)) && file.existsAsFile()
                && readWav(vocalPath.toStdString(), wav) && std::abs(wav.sampleRate - sampleRate) < 1.0)
            {
                lead = mixToMono(wav.channels);
                leadSilenced = silenceNonFinite(lead);
                leadRead = true;
            }
        }

        // 11, read ahead: the analysis and its frames (bounded by what the analysis can hold).
        std::unique_ptr<VocalAnalysis> restored;
        const auto timeline = tree.getChildWithName("Timeline");
        if (timeline.isValid())
        {
            auto candidate = std::make_unique<VocalAnalysis>();
            candidate->sampleRate = 48000.0;
            candidate->hop = 192;
            if (readCtl1(*candidate, timeline.getProperty("text").toString().toStdString()))
            {
                std::optional<std::vector<std::uint8_t>> frameBytes;
                if (static_cast<int>(timeline.getProperty("frameSize", 0)) == static_cast<int>(sizeof(AnalysisFrame)))
                    frameBytes = decodeFrames(timeline.getProperty("frames").toString(), frameByteLimit(*candidate));
                if (frameBytes.has_value() && !frameBytes->empty() && frameBytes->size() % sizeof(AnalysisFrame) == 0)
                    candidate->restoreFrames(*frameBytes, static_cast<std::int32_t>(sizeof(AnalysisFrame)));
                else
                    candidate->synthesizeFrames();
                restored = std::move(candidate);
            }
        }
        const auto restoredHostStart = timeline.isValid() ? timeline.getProperty("hostStart").toString().getLargeIntValue() : 0;
        const auto restoredLyricsOnly = timeline.isValid() && static_cast<bool>(timeline.getProperty("lyricsOnly", false));
        const bool hasAnalysis = restored != nullptr;

        // 7-11, assigned under the state lock.
        juce::String savedBankFolder;
        // The audition plays the restored lead, never the one of the state it replaces.
        auto auditionLead = std::make_unique<std::vector<float>>(leadRead ? lead : std::vector<float>{});
        {
            const juce::ScopedLock lock(stateLock);
            lyrics = tree.getProperty("lyrics").toString();
            chords = tree.getProperty("chords").toString();
            const auto spc = static_cast<double>(tree.getProperty("secondsPerChord", 2.0));
            secondsPerChord = std::isfinite(spc) ? spc : 2.0;
            vocalFile = tree.getProperty("vocalFile").toString();
            savedBankFolder = tree.getProperty("bankFolder").toString();

            learnedVocal.clear();
            leadContent.clear();
            studioVocalTrim = 0;
            leadContentFrames = 0;
            studioVocal = vocalPath;
            if (leadRead)
            {
                learnedVocal = std::move(lead);
                studioVocalStart = tree.getProperty("studioVocalStart").toString().getLargeIntValue();
                studioVocalTrim =
                    learnableTrim(tree.getProperty("studioVocalTrim").toString().getLargeIntValue(), sampleRate);
            }
            studioState.store(0);

            analysis = std::move(restored);
            ++analysisGeneration;
            restoreWarningGeneration = leadSilenced > 0 && hasAnalysis ? analysisGeneration : 0;
            hasArrangementSnapshot = false;
            if (hasAnalysis)
            {
                hostStart = restoredHostStart;
                lyricsOnly = restoredLyricsOnly;
            }
        }

        if (leadSilenced > 0)
            setStatus("The saved lead " + juce::File(vocalPath).getFileName() + " held " + juce::String(leadSilenced)
                      + " samples that were not numbers: they became silence.");
        stopAudition();
        if (leadRead)
            leadLength.store(static_cast<std::int64_t>(auditionLead->size()));
        leadAudio.publish(std::move(auditionLead));

        // 12.
        if (savedBankFolder.isNotEmpty() && juce::File::isAbsolutePath(savedBankFolder))
        {
            const juce::File folder(savedBankFolder);
            if ((!restorablePath || restorablePath(folder)) && folder.isDirectory())
                setBankFolder(savedBankFolder);
        }

        // 13. The worker makes the takes from the held analysis and installs them.
        if (hasAnalysis)
            postJob(JobKind::updateArrangement);
        else
            engine.setPerformance(nullptr);
    }
    catch (...)
    {
        // Out of memory on damaged input: what was assigned stays; no exception reaches the host.
    }
}

} // namespace torvalune
