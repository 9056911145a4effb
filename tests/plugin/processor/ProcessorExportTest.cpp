#include "plugin/TorvaluneProcessor.h"

#include "plugin/jobs/StemWriter.h"
#include "settings/presets/PresetLibrary.h"
#include "settings/dsp/WavFile.h"
#include "support/PluginTestHost.h"
#include "support/SungLine.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

namespace torvalune {
namespace {

using test::PluginTestHost;
using test::waitFor;

constexpr double kRate = 48000.0;

// A sung line after 2 s of silence: learning keeps half a second of it, so the trim is 1.5 s.
// The studio render that learning posts does not run: these exports sing unit voices.
void learnLine(PluginTestHost& host)
{
    auto& processor = host.processor();
    processor.setJobHandler(JobKind::studioRender, [](JobKind) {});
    std::vector<float> audio(static_cast<std::size_t>(2.0 * kRate), 0.0f);
    const auto line = test::sungLine(kRate);
    audio.insert(audio.end(), line.begin(), line.end());
    const auto file = host.home().pathFor("line.wav");
    ASSERT_TRUE(writeWavMono(file, audio, kRate));
    // No studio render: its status would replace the learn job's before the wait reads it.
    processor.setJobHandler(JobKind::studioRender, [](JobKind) {});
    ASSERT_TRUE(processor.loadVocalFile(file));
    ASSERT_TRUE(waitFor([&] { return processor.getStatus().startsWith("Learned: line.wav") && !processor.learnBusy.load(); },
                        std::chrono::seconds(60)))
        << processor.getStatus();
    processor.setParameter("people", 4.0f); // a small choir renders quickly
}

// Prepares the host (48 kHz, 512-sample blocks) and learns the line; check HasFatalFailure().
void prepareAndLearn(PluginTestHost& host)
{
    host.prepare(kRate, 512);
    learnLine(host);
}

// Requests an export and waits until it has ended; returns the export state.
std::int32_t exportNow(TorvaluneProcessor& processor)
{
    processor.requestDragExport();
    EXPECT_TRUE(waitFor([&] { return processor.exportState.load() != 1; }, std::chrono::seconds(120)));
    return processor.exportState.load();
}

juce::StringArray stemNames(const TorvaluneProcessor& processor)
{
    juce::StringArray names;
    for (const auto& [file, name] : processor.copyExportFiles())
        names.add(name);
    return names;
}

int exportFolderCount()
{
    return TorvaluneProcessor::exportsFolder().getNumberOfChildFiles(juce::File::findDirectories);
}

// Wraps a file stream; calls `onBytes` once the stream has passed `trigger` bytes and fails every
// write from `failAt` bytes on.
class ScriptedStream final : public juce::OutputStream
{
public:
    ScriptedStream(const juce::File& file, std::int64_t failAt, std::int64_t trigger, std::function<void()> onBytes)
        : inner_(file), failAt_(failAt), trigger_(trigger), onBytes_(std::move(onBytes))
    {
    }
    void flush() override { inner_.flush(); }
    bool setPosition(juce::int64 position) override { return inner_.setPosition(position); }
    juce::int64 getPosition() override { return inner_.getPosition(); }
    bool write(const void* data, std::size_t bytes) override
    {
        if (getPosition() + static_cast<juce::int64>(bytes) > failAt_)
            return false;
        const bool ok = inner_.write(data, bytes);
        if (onBytes_ && getPosition() > trigger_)
            std::exchange(onBytes_, {})();
        return ok;
    }

private:
    juce::FileOutputStream inner_;
    std::int64_t failAt_, trigger_;
    std::function<void()> onBytes_;
};

TEST(StemExportNames, FolderAndFileNamesAreLegalAndFoldersAreNeverShared)
{
    test::TempFolder temp;
    const juce::Time when(2026, 2, 9, 7, 5, 3); // 9 March 2026, local time
    EXPECT_EQ(exportFolderName(when, "Pop Choir"), "2026-03-09 07.05.03 Pop Choir");
    EXPECT_EQ(exportFolderName(when, "A/B: \"C\"?"), "2026-03-09 07.05.03 AB C");

    // Stem files of an illegal export name are legal too.
    std::vector<StemWriter> stems;
    const juce::File folder(temp.str());
    ASSERT_TRUE(openStemWriter(stems, folder, "Hymn <1>|2", "Full Choir", 0, kRate, {}));
    EXPECT_EQ(stems.front().file.getFileName(), "Hymn 12 - Full Choir.wav");
    EXPECT_TRUE(closeStemWriters(stems));

    // Two exports in the same second: each takes a folder of its own, past any file of the name.
    const juce::File parent(temp.pathFor("Music/Halvestra"));
    const auto first = makeExportFolder(parent, "2026-03-09 07.05.03 Pop Choir");
    const auto second = makeExportFolder(parent, "2026-03-09 07.05.03 Pop Choir");
    ASSERT_TRUE(parent.getChildFile("2026-03-09 07.05.03 Pop Choir 3").replaceWithText("not a folder"));
    const auto third = makeExportFolder(parent, "2026-03-09 07.05.03 Pop Choir");
    EXPECT_EQ(first.getFileName(), "2026-03-09 07.05.03 Pop Choir");
    EXPECT_EQ(second.getFileName(), "2026-03-09 07.05.03 Pop Choir 2");
    EXPECT_EQ(third.getFileName(), "2026-03-09 07.05.03 Pop Choir 4");
    EXPECT_TRUE(first.isDirectory() && second.isDirectory() && third.isDirectory());
}

TEST(StemExportNames, TheVariationJoinsThePresetNameWhenItDiffers)
{
    for (std::int32_t program = 0; program < presetCount(); ++program)
    {
        const auto& preset = presetAt(program);
        if (preset.variants.size() < 2)
            continue;
        const juce::String name(preset.name);
        for (std::size_t v = 0; v < preset.variants.size(); ++v)
        {
            const juce::String variant(preset.variants[v].name);
            EXPECT_EQ(exportNameFor(program, static_cast<std::int32_t>(v)), variant == name ? name : name + " " + variant);
        }
        // The index is clamped to the list.
        EXPECT_EQ(exportNameFor(program, 1000), exportNameFor(program, static_cast<std::int32_t>(preset.variants.size()) - 1));
        EXPECT_EQ(exportNameFor(program, -3), exportNameFor(program, 0));
        return;
    }
    FAIL() << "no preset with variations";
}

TEST(StemExport, StemsFollowTheChoirTypeAndReplaceTheLastExportUnlessItWasDragged)
{
    PluginTestHost host;
    auto& processor = host.processor();
    prepareAndLearn(host);
    if (HasFatalFailure())
        return;
    const auto lead = processor.copyLearnedVocal();
    const auto trim = processor.getLearnedTrim();
    ASSERT_NEAR(static_cast<double>(trim), 1.5 * kRate, 48.0);

    struct Case
    {
        float choir;   // "choir" choice index
        float leadX;   // metres
        bool sopranos; // "s_enable"
        std::vector<juce::String> stems;
    };
    const std::vector<Case> cases = {
        {0.0f, 0.0f, true, {"Full Choir", "Sopranos", "Altos", "Tenors", "Basses", "Room"}},
        {0.0f, 2.0f, true, {"Full Choir", "Sopranos", "Altos", "Tenors", "Basses", "Room", "Lead on Stage"}},
        {1.0f, 0.0f, true, {"Full Choir", "Sopranos", "Altos", "Tenors", "Room"}}, // GOSPEL: no basses
        {0.0f, 0.0f, false, {"Full Choir", "Altos", "Tenors", "Basses", "Room"}},
    };
    juce::String previous;
    for (const auto& c : cases)
    {
        processor.setParameter("choir", c.choir);
        processor.setParameter("leadx", c.leadX);
        processor.setParameter("s_enable", c.sopranos ? 1.0f : 0.0f);
        ASSERT_EQ(exportNow(processor), 2) << processor.getStatus();
        EXPECT_EQ(processor.getStatus(), "The choir is ready: drag it out of your vocal's waveform into your song.");
        EXPECT_EQ(stemNames(processor), juce::StringArray(c.stems.data(), static_cast<int>(c.stems.size())));
        EXPECT_FLOAT_EQ(processor.exportProgress.load(), 1.0f);
        // The last export's folder went; this one is the only one.
        EXPECT_EQ(exportFolderCount(), 1);
        EXPECT_NE(processor.getLastExportFolder(), previous);
        previous = processor.getLastExportFolder();
    }

    // Every stem: stereo 24-bit PCM at the host's rate, the trim's silence, then the lead and a
    // four-second tail; the choir sounds.
    juce::WavAudioFormat wav;
    for (const auto& [file, name] : processor.copyExportFiles())
    {
        std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(new juce::FileInputStream(file), true));
        ASSERT_NE(reader, nullptr) << name;
        EXPECT_EQ(reader->numChannels, 2u);
        EXPECT_EQ(reader->bitsPerSample, 24u);
        EXPECT_FALSE(reader->usesFloatingPointData);
        EXPECT_EQ(reader->sampleRate, kRate);
        EXPECT_EQ(reader->lengthInSamples, trim + static_cast<std::int64_t>(lead.size()) + static_cast<std::int64_t>(4 * kRate));
        if (name != "Full Choir")
            continue;
        juce::AudioBuffer<float> audio(2, static_cast<int>(reader->lengthInSamples));
        ASSERT_TRUE(reader->read(&audio, 0, audio.getNumSamples(), 0, true, true));
        EXPECT_EQ(audio.getMagnitude(0, static_cast<int>(trim)), 0.0f);
        EXPECT_GT(audio.getRMSLevel(0, static_cast<int>(trim), static_cast<int>(lead.size())), 1e-4f);
    }

    // Dragged out, then a setting changes: the new export leaves the dragged folder on disk.
    const juce::File dragged(previous);
    processor.exportDragged.store(true);
    processor.setParameter("reverb", 40.0f);
    ASSERT_EQ(exportNow(processor), 2);
    EXPECT_TRUE(dragged.isDirectory());
    EXPECT_NE(processor.getLastExportFolder(), previous);
    EXPECT_EQ(exportFolderCount(), 2);
}

// The demo vocal begins loud at its first sample, so the silence gate's half second of lead-in
// reaches before it and the trim is negative: no silence is written in front, and every stem still
// covers the learned vocal and the four-second tail.
TEST(StemExport, ANegativeTrimStillCoversTheLearnedVocalAndTheTail)
{
    PluginTestHost host;
    auto& processor = host.processor();
    host.prepare(kRate, 512);
    processor.setJobHandler(JobKind::studioRender, [](JobKind) {});
    processor.synthesiseDemoVocal();
    ASSERT_TRUE(waitFor([&] { return processor.getStatus().startsWith("Learned: demo") && !processor.learnBusy.load(); },
                        std::chrono::seconds(60)))
        << processor.getStatus();
    processor.setParameter("people", 4.0f);
    const auto lead = processor.copyLearnedVocal();
    const auto trim = processor.getLearnedTrim();
    ASSERT_LT(trim, 0);
    ASSERT_EQ(exportNow(processor), 2) << processor.getStatus();

    juce::WavAudioFormat wav;
    const auto expected = static_cast<std::int64_t>(lead.size()) + static_cast<std::int64_t>(4 * kRate);
    for (const auto& [file, name] : processor.copyExportFiles())
    {
        std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(new juce::FileInputStream(file), true));
        ASSERT_NE(reader, nullptr) << name;
        EXPECT_EQ(reader->lengthInSamples, expected) << name << ", trim " << trim;
        if (name != "Full Choir")
            continue;
        juce::AudioBuffer<float> audio(2, static_cast<int>(reader->lengthInSamples));
        ASSERT_TRUE(reader->read(&audio, 0, audio.getNumSamples(), 0, true, true));
        // The choir sings over the learned vocal, from its first seconds to its last.
        const auto second = static_cast<int>(kRate);
        EXPECT_GT(audio.getRMSLevel(0, 0, 3 * second), 1e-4f);
        EXPECT_GT(audio.getRMSLevel(0, static_cast<int>(lead.size()) - 3 * second, 3 * second), 1e-4f);
    }
}

TEST(StemExport, AKnobMovedDuringTheExportDiscardsItsFolder)
{
    PluginTestHost host;
    auto& processor = host.processor();
    prepareAndLearn(host);
    if (HasFatalFailure())
        return;
    std::atomic<bool> moved{false};
    processor.openExportStream = [&](const juce::File& file) -> std::unique_ptr<juce::OutputStream> {
        if (!file.getFileName().endsWith("Full Choir.wav"))
            return openStemFileStream(file);
        return std::make_unique<ScriptedStream>(file, std::numeric_limits<std::int64_t>::max(), 600000, [&] {
            processor.setParameter("reverb", 20.0f);
            moved.store(true);
        });
    };
    processor.setStatus("before");
    EXPECT_EQ(exportNow(processor), 0);
    EXPECT_TRUE(moved.load());
    EXPECT_EQ(exportFolderCount(), 0);
    EXPECT_TRUE(processor.copyExportFiles().empty());
    EXPECT_EQ(processor.getStatus(), "EXPORT: rendering the choir...");

    // Once the knob rests, the next export goes through.
    processor.openExportStream = {};
    EXPECT_EQ(exportNow(processor), 2);
    EXPECT_EQ(exportFolderCount(), 1);
}

// A stop (the processor going away) during the trim's silence ends the export and removes its
// half-written folder, as the other failures do.
TEST(StemExport, AStoppedExportLeavesNoFolder)
{
    test::TempFolder music{"torvalune-music"};
    auto host = std::make_unique<PluginTestHost>();
    host->environment().set("XDG_MUSIC_DIR", music.str());
    auto& processor = host->processor();
    prepareAndLearn(*host);
    if (HasFatalFailure())
        return;
    std::atomic<bool> inSilence{false}, released{false};
    // The worker waits in the silence until the processor is being destroyed.
    struct Release
    {
        std::atomic<bool>& flag;
        ~Release() { flag.store(true); }
    } releaseOnFailure{released};
    processor.openExportStream = [&](const juce::File& file) -> std::unique_ptr<juce::OutputStream> {
        if (!file.getFileName().endsWith("Full Choir.wav"))
            return openStemFileStream(file);
        return std::make_unique<ScriptedStream>(file, std::numeric_limits<std::int64_t>::max(), 4000, [&] {
            inSilence.store(true);
            while (!released.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    };
    processor.requestDragExport();
    ASSERT_TRUE(waitFor([&] { return inSilence.load(); }, std::chrono::seconds(60)));
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        released.store(true);
    });
    host.reset();
    release.join();
    EXPECT_EQ(juce::File(music.str()).getChildFile("Halvestra").getNumberOfChildFiles(juce::File::findDirectories), 0);
}

TEST(StemExport, AnExportThatCannotWriteFailsAndLeavesNoFolder)
{
    PluginTestHost host;
    auto& processor = host.processor();
    host.prepare(kRate, 512);

    EXPECT_EQ(exportNow(processor), 3);
    EXPECT_EQ(processor.getStatus(),
              "EXPORT needs a learned vocal: press LEARN VOCAL and play the song (or LOAD VOCAL...).");

    learnLine(host);
    if (HasFatalFailure())
        return;
    // MIDI mode has no learned vocal to render (the timer moves away from it; a request made just
    // before it did ends here).
    processor.setParameter("mode", 2.0f);
    EXPECT_EQ(exportNow(processor), 3);
    EXPECT_EQ(processor.getStatus(), "EXPORT renders the learned vocal: choose ARRANGE or FOLLOW to export the choir.");
    EXPECT_EQ(exportFolderCount(), 0);
    processor.setParameter("mode", 1.0f);

    struct Case
    {
        const char* what;
        const char* stem;      // the stem whose stream misbehaves
        bool opens;            // false: its stream cannot be opened
        std::int64_t failAt;   // bytes from which its writes fail
        bool onlyThatOne;      // every other stream cannot be opened
    };
    const Case cases[] = {
        {"the dragged stem cannot be opened", "Full Choir.wav", false, 0, false},
        {"a full disk in the middle of a stem", "Room.wav", true, 150000, false},
        {"a full disk in the trim's silence", "Full Choir.wav", true, 4000, false},
        {"one stem alone", "Full Choir.wav", true, std::numeric_limits<std::int64_t>::max(), true},
    };
    const auto parent = TorvaluneProcessor::exportsFolder().getFullPathName();
    for (const auto& c : cases)
    {
        processor.openExportStream = [&](const juce::File& file) -> std::unique_ptr<juce::OutputStream> {
            if (!file.getFileName().endsWith(c.stem))
                return c.onlyThatOne ? nullptr : openStemFileStream(file);
            if (!c.opens)
                return nullptr;
            return std::make_unique<ScriptedStream>(file, c.failAt, 0, nullptr);
        };
        EXPECT_EQ(exportNow(processor), 3) << c.what;
        EXPECT_TRUE(processor.getStatus().startsWith("EXPORT could not write to " + parent + "/"))
            << c.what << ": " << processor.getStatus();
        EXPECT_EQ(exportFolderCount(), 0) << c.what;
        EXPECT_TRUE(processor.copyExportFiles().empty()) << c.what;
    }
}

} // namespace
} // namespace torvalune
