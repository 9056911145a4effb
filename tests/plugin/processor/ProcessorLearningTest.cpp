#include "plugin/TorvaluneProcessor.h"

#include "plugin/jobs/LagrangeResample.h"
#include "settings/dsp/WavFile.h"
#include "support/PluginTestHost.h"
#include "support/SungLine.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include <sys/stat.h>

namespace torvalune {
namespace {

using test::PluginTestHost;
using test::sungLine;
using test::waitFor;

// Waits until the learn job has ended and its status is final.
// The learn step posts a studio render, whose texts would replace the learn step's status at once;
// these tests look at the learn step alone.
struct LearningHost : PluginTestHost
{
    LearningHost() { processor().setJobHandler(JobKind::studioRender, [](JobKind) {}); }
};

bool learned(TorvaluneProcessor& processor, const juce::String& prefix)
{
    return waitFor([&] { return processor.getStatus().startsWith(prefix) && !processor.learnBusy.load(); },
                   std::chrono::seconds(60));
}

std::vector<float> withSilence(std::vector<float> sound, double rate, double before, double after)
{
    std::vector<float> out(static_cast<std::size_t>(rate * before), 0.0f);
    out.insert(out.end(), sound.begin(), sound.end());
    out.resize(out.size() + static_cast<std::size_t>(rate * after), 0.0f);
    return out;
}

TEST(Learning, AFileIsResampledTrimmedLearnedAndSavedOnce)
{
    LearningHost host;
    auto& processor = host.processor();
    host.prepare(48000.0, 512);
    const auto file = host.home().pathFor("take 1.wav");
    ASSERT_TRUE(writeWavMono(file, withSilence(sungLine(44100.0), 44100.0, 2.0, 0.5), 44100.0));

    ASSERT_TRUE(processor.loadVocalFile(file));
    ASSERT_TRUE(learned(processor, "Learned: take 1.wav. Rendering the choir..."));
    EXPECT_EQ(processor.getVocalFile(), juce::String(file));
    // 2 s of silence at the front, less the half second the trim keeps.
    EXPECT_NEAR(static_cast<double>(processor.getLearnedTrim()), 1.5 * 48000.0, 48.0);
    EXPECT_EQ(processor.getLearnedStart(), 0); // a file starts at 0 whatever was trimmed
    const auto lead = processor.copyLearnedVocal();
    // Half a second kept before the line and one second after it (0.5 s of it past the file's end).
    EXPECT_NEAR(static_cast<double>(lead.size()), (0.5 + 3.0 + 1.0) * 48000.0, 600.0);
    // Not the standalone program: the learn-file job marks the vocal as waiting for host audio
    // just after its learn step ends.
    EXPECT_TRUE(waitFor([&] { return processor.alignState.load() == kAlignWaiting; }));
    EXPECT_TRUE(processor.hasLearnedVocal());

    const juce::File saved(processor.getSavedLead());
    ASSERT_TRUE(saved.existsAsFile());
    EXPECT_EQ(saved.getFileName(), TorvaluneProcessor::savedLeadName(lead));
    EXPECT_EQ(saved.getSize(), static_cast<juce::int64>(44 + 4 * lead.size()));

    // The same audio again: the file is reused, not written again.
    const auto old = juce::Time(2001, 0, 1, 0, 0);
    ASSERT_TRUE(saved.setLastModificationTime(old));
    processor.setStatus({});
    ASSERT_TRUE(processor.loadVocalFile(file));
    ASSERT_TRUE(learned(processor, "Learned: take 1.wav."));
    EXPECT_EQ(saved.getLastModificationTime(), old);

    // A partial file of that name from a failed write is replaced.
    ASSERT_TRUE(saved.replaceWithText("cut short"));
    processor.setStatus({});
    ASSERT_TRUE(processor.loadVocalFile(file));
    ASSERT_TRUE(learned(processor, "Learned: take 1.wav."));
    EXPECT_EQ(saved.getSize(), static_cast<juce::int64>(44 + 4 * lead.size()));
    EXPECT_EQ(saved.getParentDirectory().findChildFiles(juce::File::findFiles, false, "*", juce::File::FollowSymlinks::no).size(), 1);
}

TEST(Learning, FilesThatCannotBeLearned)
{
    LearningHost host;
    auto& processor = host.processor();
    host.prepare(48000.0, 512);
    const auto shortFile = host.home().pathFor("short.wav");
    ASSERT_TRUE(writeWavMono(shortFile, std::vector<float>(4800, 0.1f), 48000.0));
    const auto damaged = host.home().write("damaged.wav", "RIFF....not audio");
    const auto aac = host.home().write("song.m4a", std::string(2000, 'x'));
    const auto text = host.home().write("notes.txt", "x");

    EXPECT_FALSE(processor.loadVocalFile(text.string()));
    EXPECT_FALSE(processor.loadVocalFile(host.home().pathFor("missing.wav")));
    EXPECT_FALSE(processor.loadVocalFile(host.home().str()));
    EXPECT_FALSE(processor.loadVocalFile({}));

    struct Case
    {
        std::string path;
        juce::String status;
    };
    // A pipe is never opened for a blocking read; more channels than a vocal has are refused
    // before anything is read.
    const auto pipe = host.home().pathFor("pipe.wav");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const auto wide = host.home().pathFor("wide.wav");
    ASSERT_TRUE(writeWavFloat(wide, std::vector<std::vector<float>>(65, std::vector<float>(100, 0.1f)), 48000.0));
    for (const Case& c : {Case{shortFile, "Nothing to learn (short.wav is too short)."},
                          Case{damaged.string(), "Could not read damaged.wav"},
                          Case{aac.string(), "Could not read song.m4a"},
                          Case{pipe, "Could not read pipe.wav"},
                          Case{wide, "Could not learn wide.wav: it has more channels than the 64 a vocal can have."}})
    {
        ASSERT_TRUE(processor.loadVocalFile(c.path)) << c.path;
        EXPECT_TRUE(learned(processor, c.status)) << processor.getStatus();
        EXPECT_FALSE(processor.hasLearnedVocal());
    }
}

// A file cut short of what its header promises is learned for the audio it holds, and samples
// that are not numbers are learned (and saved) as silence; the status says both.
TEST(Learning, AFileIsLearnedForWhatItHoldsAndItsNonNumbersAsSilence)
{
    LearningHost host;
    auto& processor = host.processor();
    host.prepare(48000.0, 512);
    auto line = sungLine(48000.0);
    for (std::size_t i = 0; i < line.size(); i += 100)
        line[i] = std::numeric_limits<float>::quiet_NaN();
    const auto file = host.home().pathFor("cut.wav");
    ASSERT_TRUE(writeWavMono(file, line, 48000.0));
    {
        // The data chunk claims 4 GB.
        juce::FileOutputStream out{juce::File(file)};
        ASSERT_TRUE(out.openedOk() && out.setPosition(40));
        out.writeInt(static_cast<int>(0xFFFFFFF0u));
    }

    ASSERT_TRUE(processor.loadVocalFile(file));
    const auto nans = static_cast<int>((line.size() + 99) / 100);
    ASSERT_TRUE(learned(processor, "Learned: cut.wav (the file ends before its header says; only the audio it holds "
                                   "was learned; " + juce::String(nans) + " samples that were not numbers became "
                                   "silence). Rendering the choir..."))
        << processor.getStatus();
    const auto lead = processor.copyLearnedVocal();
    // What the file holds, with the half second before and the second after that the trim keeps.
    EXPECT_LT(static_cast<double>(lead.size()), static_cast<double>(line.size()) + 1.6 * 48000.0);
    for (const float sample : lead)
        ASSERT_TRUE(std::isfinite(sample));
    WavAudio saved;
    ASSERT_TRUE(readWav(processor.getSavedLead().toStdString(), saved));
    for (const float sample : saved.channels.at(0))
        ASSERT_TRUE(std::isfinite(sample));
}

TEST(Learning, ALongFileIsLearnedFromItsFirst180Seconds)
{
    LearningHost host;
    auto& processor = host.processor();
    host.prepare(48000.0, 512);
    const double rate = 8000.0; // small file; resampled like any other
    auto tone = sungLine(rate);
    auto audio = withSilence(tone, rate, 177.0, 0.0);
    audio.insert(audio.end(), tone.begin(), tone.end()); // sounds on past 180 s
    const auto file = host.home().pathFor("long.wav");
    ASSERT_TRUE(writeWavMono(file, audio, rate));
    ASSERT_TRUE(processor.loadVocalFile(file));
    ASSERT_TRUE(learned(processor, "Learned: long.wav."));
    const auto lead = processor.copyLearnedVocal();
    std::size_t lastLoud = 0;
    for (std::size_t i = 0; i < lead.size(); ++i)
        if (std::abs(lead[i]) > 1e-4f)
            lastLoud = i;
    EXPECT_LT(static_cast<double>(lastLoud + static_cast<std::size_t>(processor.getLearnedTrim())), 180.0 * 48000.0);
    EXPECT_GT(static_cast<double>(lastLoud + static_cast<std::size_t>(processor.getLearnedTrim())), 179.9 * 48000.0);
}

TEST(Learning, TheDemoVocalIsLearned)
{
    LearningHost host;
    auto& processor = host.processor();
    host.prepare(48000.0, 512);
    processor.synthesiseDemoVocal();
    ASSERT_TRUE(learned(processor, "Learned: demo vocal (synthetic development lead). Rendering the choir..."));
    EXPECT_TRUE(processor.getVocalFile().isEmpty());
    EXPECT_FALSE(processor.getArrangementHash().isEmpty());
    EXPECT_NE(processor.getTimelineHash(), "cbf29ce484222325");
}

TEST(Learning, ALeadThatCannotBeSavedNamesNoOlderFileAndClearForgetsIt)
{
    LearningHost host;
    auto& processor = host.processor();
    host.prepare(48000.0, 512);
    processor.synthesiseDemoVocal();
    ASSERT_TRUE(learned(processor, "Learned: demo"));
    const juce::File saved(processor.getSavedLead());
    ASSERT_TRUE(saved.existsAsFile());

    // The Vocals folder becomes a file: the next lead cannot be written.
    const auto vocals = saved.getParentDirectory();
    ASSERT_TRUE(vocals.deleteRecursively());
    ASSERT_TRUE(vocals.replaceWithText("in the way"));
    const auto file = host.home().pathFor("other.wav");
    ASSERT_TRUE(writeWavMono(file, sungLine(48000.0), 48000.0));
    ASSERT_TRUE(processor.loadVocalFile(file));
    ASSERT_TRUE(learned(processor, "Learned: other.wav."));
    EXPECT_TRUE(processor.getSavedLead().isEmpty());

    ASSERT_TRUE(vocals.deleteFile());
    processor.setStatus({});
    processor.synthesiseDemoVocal();
    ASSERT_TRUE(learned(processor, "Learned: demo"));
    EXPECT_FALSE(processor.getSavedLead().isEmpty());
    processor.clearLearnedVocal();
    EXPECT_TRUE(processor.getSavedLead().isEmpty());
    EXPECT_FALSE(processor.hasLearnedVocal());
    EXPECT_EQ(processor.getStatus(), "The learned vocal is cleared.");
    EXPECT_EQ(processor.leadLength.load(), 0);
}

// Input sample i is the sung line from sample `from` of the run on, silence before.
std::function<float(std::int64_t)> lineFrom(std::int64_t from)
{
    static const auto line = sungLine(48000.0);
    return [from](std::int64_t i) {
        const auto k = i - from;
        return k >= 0 && k < static_cast<std::int64_t>(line.size()) ? line[static_cast<std::size_t>(k)] : 0.0f;
    };
}

TEST(Learning, CapturesEndByTheTransportAndKeepTheirHostStart)
{
    struct Case
    {
        const char* name;
        bool transport;  // a play head that plays; otherwise no transport at all
        bool jump;       // the play position jumps instead of stopping
    };
    for (const Case& c : {Case{"playing, then stopped", true, false}, Case{"playing, then a jump", true, true},
                          Case{"no transport, then STOP", false, false}})
    {
        LearningHost host;
        auto& processor = host.processor();
        host.prepare(48000.0, 480);
        if (!c.transport)
            host.removePlayHead();
        processor.startLearning();
        ASSERT_EQ(processor.learnState.load(), kLearnCapturing) << c.name;
        const std::int64_t hostStart = 96000;
        test::HostTransport transport;
        transport.playing = true;
        const auto input = lineFrom(48000); // one second of silence first
        const int blocks = 48000 * 5 / 480;
        for (int b = 0; b < blocks; ++b)
        {
            transport.timeSamples = hostStart + b * 480;
            host.process(480, transport, {}, input);
        }
        if (!c.transport)
            processor.stopLearning();
        else if (c.jump)
        {
            transport.timeSamples = 0;
            host.process(480, transport, {}, input);
        }
        else
        {
            transport.playing = false;
            host.process(480, transport, {}, input);
        }
        ASSERT_TRUE(learned(processor, "Learned: captured vocal.")) << c.name << ": " << processor.getStatus();
        const auto trim = processor.getLearnedTrim();
        EXPECT_NEAR(static_cast<double>(trim), 24000.0, 48.0) << c.name;
        EXPECT_EQ(processor.getLearnedStart(), (c.transport ? hostStart : 0) + trim) << c.name;
        EXPECT_EQ(processor.learnState.load(), kLearnIdle) << c.name;
    }
}

TEST(Learning, StopWithoutACaptureAndLearningBeforePrepareDoNothing)
{
    LearningHost host;
    auto& processor = host.processor();
    const auto status = processor.getStatus();
    processor.startLearning();
    EXPECT_EQ(processor.learnState.load(), kLearnIdle);
    EXPECT_EQ(processor.getStatus(), status);
    processor.stopLearning();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(processor.jobsArePending());

    host.prepare(48000.0, 480);
    processor.startLearning();
    processor.stopLearning(); // nothing captured: too short
    EXPECT_TRUE(learned(processor, "Nothing to learn (captured vocal is too short)."));
}

TEST(LagrangeResample, KeepsARampsStartAndSlope)
{
    std::vector<float> ramp(4410);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<float>(i) * 0.001f;
    const auto out = resampleLagrange(ramp, 44100.0 / 48000.0);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(4410 / (44100.0 / 48000.0)));
    // Away from the ends (where the kernel reads zeros) a ramp is reproduced exactly in place.
    for (std::size_t k = 3; k + 4 < out.size(); ++k)
        EXPECT_NEAR(out[k], static_cast<double>(k) * (44100.0 / 48000.0) * 0.001, 1e-5) << k;
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_TRUE(resampleLagrange({}, 1.5).empty());
}

} // namespace
} // namespace torvalune
