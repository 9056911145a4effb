#include "plugin/TorvaluneProcessor.h"

#include "plugin/jobs/VocalAlignment.h"
#include "settings/dsp/WavFile.h"
#include "support/PluginTestHost.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

namespace torvalune {
namespace {

using test::HostTransport;
using test::PluginTestHost;
using test::waitFor;

constexpr double kRate = 48000.0;

// Noise bursts under a level envelope: a new level every 50 to 300 ms, between -45 and -6 dB,
// with a short gap of near silence now and then. Each seed gives a different envelope.
std::vector<float> bursts(double seconds, std::uint32_t seed, double rate = kRate)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> level(-45.0, -6.0), length(0.05, 0.3), unit(0.0, 1.0);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> out(static_cast<std::size_t>(seconds * rate));
    std::size_t i = 0;
    while (i < out.size())
    {
        const auto n = static_cast<std::size_t>(length(random) * rate);
        const double db = unit(random) < 0.15 ? -80.0 : level(random);
        const auto gain = static_cast<float>(std::pow(10.0, db / 20.0));
        for (std::size_t k = 0; k < n && i < out.size(); ++k, ++i)
            out[i] = gain * noise(random);
    }
    return out;
}

// A sung vocal whose loudness follows a bursts envelope: a harmonic tone at 220 Hz.
std::vector<float> sungBursts(double seconds, std::uint32_t seed)
{
    auto out = bursts(seconds, seed);
    const std::size_t block = 480;
    for (std::size_t b = 0; b < out.size(); b += block)
    {
        double energy = 0.0;
        const auto end = std::min(out.size(), b + block);
        for (auto k = b; k < end; ++k)
            energy += static_cast<double>(out[k]) * out[k];
        const double rms = std::sqrt(energy / static_cast<double>(end - b));
        for (auto k = b; k < end; ++k)
        {
            const double phase = 2.0 * M_PI * 220.0 * static_cast<double>(k) / kRate;
            out[k] = static_cast<float>(rms * 1.2 * (std::sin(phase) + 0.5 * std::sin(2.0 * phase)));
        }
    }
    out.front() = 0.05f; // sound from the first sample: learning trims nothing
    return out;
}

void place(std::vector<float>& song, const std::vector<float>& part, double atSeconds)
{
    const auto at = static_cast<std::size_t>(atSeconds * kRate);
    for (std::size_t k = 0; k < part.size() && at + k < song.size(); ++k)
        song[at + k] = part[k];
}

TEST(VocalAlignment, BlockLevelsAndActiveRange)
{
    const std::vector<float> samples = {1.0f, 1.0f, 0.5f, -0.5f, 0.0f, 0.0f, 0.1f};
    const auto levels = blockLevelsDb(2, samples.data(), static_cast<std::int64_t>(samples.size()));
    ASSERT_EQ(levels.size(), 3u); // the seventh sample makes no block
    EXPECT_NEAR(levels[0], 0.0, 1e-6);
    EXPECT_NEAR(levels[1], 10.0 * std::log10(0.25), 1e-6);
    EXPECT_NEAR(levels[2], -100.0, 1e-6);

    struct Case
    {
        std::vector<double> levels;
        double reference;
        std::size_t first, end;
    };
    const Case cases[] = {
        {{-90, -20, -90, -10, -90}, -10, 1, 4},
        {{-20, -30}, -20, 0, 2},
        {{-90, -90}, -10, 2, 2},   // none above: both the count
        {{-50, -90}, -10, 2, 2},   // -50 is not above -50
        {{}, 0, 0, 0},
    };
    for (const auto& c : cases)
    {
        const auto [first, end] = findActiveRange(c.levels, c.reference);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(end, c.end);
    }
}

TEST(VocalAlignment, MatchesTheVocalInTheHeardAudio)
{
    const auto vocal = bursts(10.0, 7);
    struct Case
    {
        const char* what;
        std::vector<float> heard;
        VocalMatch::Outcome outcome;
        std::int64_t offset; // found: where the vocal's first sample lies in the heard audio
        bool covered;
    };
    std::vector<Case> cases;
    // The vocal inside the heard audio, and heard audio shorter than the vocal (which began
    // before the recording).
    for (const auto& [at, length] : {std::pair{0.0, 16.0}, std::pair{4.321, 16.0}, std::pair{-2.5, 7.0}})
    {
        auto heard = bursts(length, 99); // other music around the vocal
        for (auto& s : heard)
            s *= 0.1f;
        auto part = vocal;
        if (at < 0.0)
            part.erase(part.begin(), part.begin() + static_cast<std::ptrdiff_t>(-at * kRate));
        place(heard, part, std::max(at, 0.0));
        cases.push_back({"vocal in the track", heard, VocalMatch::Outcome::found, static_cast<std::int64_t>(at * kRate),
                         length >= 8.0}); // covered: heard for at least 0.8 of the vocal's 10 s
    }
    {
        auto quiet = bursts(16.0, 5);
        for (auto& s : quiet)
            s *= 1e-4f; // about -85 dB at the loudest
        cases.push_back({"quiet audio", quiet, VocalMatch::Outcome::giveUp, 0, false});
    }
    cases.push_back({"a different vocal", bursts(16.0, 1234), VocalMatch::Outcome::notFound, 0, true});
    {
        // The vocal's first 2.5 s twice, 3 s apart: two equal peaks.
        std::vector<float> heard(static_cast<std::size_t>(12.0 * kRate), 0.0f);
        const std::vector<float> phrase(vocal.begin(), vocal.begin() + static_cast<std::ptrdiff_t>(2.5 * kRate));
        place(heard, phrase, 2.0);
        place(heard, phrase, 5.0);
        const std::vector<float> shortVocal(phrase.begin(), phrase.end());
        const auto match = matchVocalToHost(heard, shortVocal, kRate);
        EXPECT_EQ(match.outcome, VocalMatch::Outcome::notFound) << "two equal peaks";
    }
    for (const auto& c : cases)
    {
        const auto match = matchVocalToHost(c.heard, vocal, kRate);
        EXPECT_EQ(match.outcome, c.outcome) << c.what;
        if (c.outcome == VocalMatch::Outcome::found)
        {
            EXPECT_NEAR(static_cast<double>(match.offset), static_cast<double>(c.offset), 4.0) << c.what;
        }
        if (c.outcome != VocalMatch::Outcome::giveUp)
        {
            EXPECT_EQ(match.covered, c.covered) << c.what;
        }
    }
}

struct AlignRig
{
    PluginTestHost host;
    std::vector<float> song;
    std::int64_t fed = 0; // samples given to the host so far

    // Learns `vocal` from a file; the processor then waits for host audio. The studio render
    // that learning posts does not run.
    void learn(const std::vector<float>& vocal)
    {
        host.processor().setJobHandler(JobKind::studioRender, [](JobKind) {});
        host.prepare(kRate, 512);
        const auto file = host.home().pathFor("vocal.wav");
        ASSERT_TRUE(writeWavMono(file, vocal, kRate));
        auto& processor = host.processor();
        // No studio render: its status would replace the learn job's before the wait reads it.
        processor.setJobHandler(JobKind::studioRender, [](JobKind) {});
        ASSERT_TRUE(processor.loadVocalFile(file));
        // The learn job marks the vocal as waiting for host audio just after its learn step ends.
        ASSERT_TRUE(waitFor([&] { return processor.getStatus().startsWith("Learned: vocal.wav") && !processor.learnBusy.load()
                                         && processor.alignState.load() == kAlignWaiting; },
                            std::chrono::seconds(60)))
            << processor.getStatus();
    }

    // The host plays the song from `from` to `to` seconds, in blocks of 512.
    void play(double from, double to)
    {
        const auto end = static_cast<std::int64_t>(to * kRate);
        for (auto t = static_cast<std::int64_t>(from * kRate); t < end; t += 512)
        {
            HostTransport transport;
            transport.playing = true;
            transport.timeSamples = t;
            const auto n = static_cast<int>(std::min<std::int64_t>(512, end - t));
            const auto first = fed;
            host.process(n, transport, {}, [&, t, first](std::int64_t i) {
                const auto k = static_cast<std::size_t>(t + (i - first));
                return k < song.size() ? song[k] : 0.0f;
            });
            fed += n;
        }
    }

    // One alignment try, as the timer posts it.
    void tryAlign()
    {
        auto& processor = host.processor();
        processor.postJob(JobKind::alignVocal);
        ASSERT_TRUE(waitFor([&] { return !processor.jobsArePending(); }, std::chrono::seconds(30)));
    }
};

TEST(AlignVocal, AVocalFileIsLinedUpWithWhatTheTrackPlays)
{
    AlignRig rig;
    const auto vocal = sungBursts(10.0, 21);
    rig.learn(vocal);
    if (::testing::Test::HasFatalFailure())
        return;
    auto& processor = rig.host.processor();
    rig.song = bursts(40.0, 3);
    for (auto& s : rig.song)
        s *= 0.05f; // the song's other parts, well below the vocal
    place(rig.song, vocal, 12.5);

    // 5 s heard: not enough, nothing happens.
    rig.play(8.0, 13.0);
    rig.tryAlign();
    EXPECT_EQ(processor.alignState.load(), kAlignWaiting);

    rig.play(13.0, 23.0); // 15 s heard in all
    rig.tryAlign();
    ASSERT_EQ(processor.alignState.load(), kAlignAligned) << processor.getStatus();
    // The learned vocal keeps half a second before its first loud sample, so it may begin before
    // the file did (a negative trim); its first sample is placed where the track plays it.
    EXPECT_NEAR(static_cast<double>(processor.getLearnedStart()),
                12.5 * kRate + static_cast<double>(processor.getLearnedTrim()), 4.0);
    EXPECT_EQ(processor.getAlignedFilePosition(), processor.getLearnedStart() - processor.getLearnedTrim());
    EXPECT_EQ(processor.getStatus(), "Lined up with your song: the vocal starts at 0:12.5.");
}

TEST(AlignVocal, ADifferentVocalIsGivenUpAfterThreeTriesAndQuietAudioNeverCounts)
{
    AlignRig rig;
    rig.learn(sungBursts(10.0, 21));
    if (::testing::Test::HasFatalFailure())
        return;
    auto& processor = rig.host.processor();

    // Near silence: the tries give up without counting.
    rig.song.assign(static_cast<std::size_t>(40.0 * kRate), 1e-5f);
    rig.play(0.0, 14.0);
    for (int i = 0; i < 4; ++i)
        rig.tryAlign();
    EXPECT_EQ(processor.alignState.load(), kAlignWaiting);

    // A position jump restarts the recording with another vocal, played loud for 14 s.
    rig.song = sungBursts(40.0, 77);
    rig.play(20.0, 34.0);
    for (int i = 0; i < 2; ++i)
    {
        rig.tryAlign();
        EXPECT_EQ(processor.alignState.load(), kAlignWaiting) << "try " << i + 1;
    }
    rig.tryAlign();
    EXPECT_EQ(processor.alignState.load(), kAlignNotFound);
    EXPECT_EQ(processor.getStatus(),
              "This vocal was not found in what this track plays (a stretched or edited clip?): it plays from the "
              "start of the song. LEARN VOCAL places a vocal exactly.");
    EXPECT_EQ(processor.getLearnedStart(), 0);
}

// The audio callback writes the ring while the worker copies it; run under ThreadSanitizer.
TEST(AlignVocalConcurrency, TheRingIsCopiedWhileTheAudioCallbackWritesIt)
{
    AlignRig rig;
    // A vocal of 1.5 s: every try copies the ring and then gives up without counting, so the
    // recording runs all through.
    auto vocal = sungBursts(1.5, 21);
    vocal.resize(vocal.size() + static_cast<std::size_t>(1.5 * kRate), 0.0f);
    rig.learn(vocal);
    if (::testing::Test::HasFatalFailure())
        return;
    auto& processor = rig.host.processor();
    rig.song = sungBursts(60.0, 22);
    std::atomic<bool> done{false};
    std::thread copier([&] {
        while (!done.load())
        {
            processor.postJob(JobKind::alignVocal);
            const auto copy = processor.copyAlignment();
            EXPECT_LE(copy.size(), static_cast<std::size_t>(24.0 * kRate));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    rig.play(0.0, 30.0);
    done.store(true);
    copier.join();
    ASSERT_TRUE(waitFor([&] { return !processor.jobsArePending(); }, std::chrono::seconds(30)));
    EXPECT_EQ(processor.alignWritten.load(), static_cast<std::int64_t>(30.0 * kRate));
}

} // namespace
} // namespace torvalune
