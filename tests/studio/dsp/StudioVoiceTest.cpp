/*
 * Tests the last stage of a studio voice, which turns the guide of one slot into finished audio.
 * Two tests check its helpers, the envelope warp and the target difference, with inputs whose
 * results can be worked out by hand. The others build a fixture that loads a profile, analyses the
 * guide and then runs finishSlot, and compare length and level with the guide or with a
 * replacement file. The analysis has to come before finishSlot, which works on the analysed part.
 */
#include "studio/dsp/StudioVoice.h"

#include "ai/TimbreProfile.h"
#include "engine/prerender/PhraseCache.h"
#include "settings/dsp/AudioHelpers.h"
#include "settings/dsp/WavFile.h"
#include "studio/dsp/AnalysisTables.h"
#include "studio/slots/SlotGuideAnalysis.h"
#include "support/TempFolder.h"
#include "support/studio/StudioProfileFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace torvalune::studio {
namespace {

// Also part of the file name slot_12.wav below; the two must change together.
constexpr int kSlot = 12;
constexpr double kRate = 44100.0;

std::vector<float> tone(std::size_t n, double hz, float amplitude)
{
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = amplitude * static_cast<float>(std::sin(2.0 * 3.14159265358979 * hz * static_cast<double>(i) / kRate));
    return out;
}

// One analysed part over a guide, a two-singer profile and one timbre class per 20 ms.
struct VoiceFixture
{
    test::TempFolder temp{"torvalune-studio-voice"};
    TimbreProfile profile;
    PhraseCache guides;
    std::vector<StudioPart> parts;
    // Fifty classes cover one second, more than the half-second guides used here.
    std::vector<std::int32_t> classes = std::vector<std::int32_t>(50, 1);
    std::vector<float> lead = std::vector<float>(201, 0.0f);
    // Holds pointers to the other members, so a copied or moved fixture would still point into the
    // old one.
    StudioVoiceContext context;

    explicit VoiceFixture(std::vector<float> guide)
    {
        std::string error;
        EXPECT_TRUE(profile.load(
            temp.write("profiles.cvw", test::fullProfileFileBytes({{"Ada", "woman", 60.0f, ""}, {"Bo", "man", 50.0f, ""}}))
                .string(),
            error))
            << error;
        // The guide is moved from here on; tests that need it read guides.slots[kSlot].
        guides.slots[kSlot] = std::move(guide);
        StudioPart part;
        part.slot = kSlot;
        parts.push_back(part);
        GuideAnalysisContext analysis;
        analysis.parts = &parts;
        analysis.guides = &guides;
        analysis.sampleRate = kRate;
        analysis.leadEnvelope = &lead;
        analyseSlotGuide(analysis, 0);
        parts[0].singer = 0;
        context.parts = &parts;
        context.guides = &guides;
        context.sampleRate = kRate;
        context.arrangementSeed = 99;
        context.timbreClasses = &classes;
        context.profile = &profile;
    }

    std::vector<float> finish()
    {
        std::vector<float> out;
        auto clock = std::chrono::steady_clock::time_point{};
        finishSlot(context, 0, out, clock);
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_GT(clock, std::chrono::steady_clock::time_point{}); // moved without profiling too
        return out;
    }
};

TEST(StudioVoice, WarpReadsEachBandAtItsCentreOverTract)
{
    const auto& edges = melBandTable().edges;
    std::vector<float> env(kMelBands);
    for (int b = 0; b < kMelBands; ++b)
        env[static_cast<std::size_t>(b)] = static_cast<float>(edges[static_cast<std::size_t>(b + 1)]);
    // Each band holds its own centre frequency, so the value read back tells where the warp
    // looked.
    std::vector<float> out(kMelBands);
    warpEnvelope(env.data(), 1.0f, out.data());
    EXPECT_EQ(out, env);
    // An envelope equal to each band's centre frequency reads back centre / 1.1, the envelope
    // moved up; below the first centre it holds band 0.
    warpEnvelope(env.data(), 1.1f, out.data());
    for (int b = 0; b < kMelBands; ++b)
    {
        const double s = edges[static_cast<std::size_t>(b + 1)] / 1.1;
        // Band 0 has its centre at 31.0 Hz and would read at 28.2 Hz, below the first centre, so
        // it keeps 31.0.
        EXPECT_NEAR(out[static_cast<std::size_t>(b)], std::max(s, edges[1]), 1e-3 * s + 1e-3) << b;
    }
}

TEST(StudioVoice, TargetDifferenceSmoothsOnlyTheMeasuredSideAndMeansFiveMirroredFrames)
{
    const int frames = 4;
    std::vector<float> target(kMelBands * frames, 0.0f);
    const std::vector<float> measured(kMelBands * frames, 0.0f);
    const std::vector<float> f0(frames, 0.0f);
    for (int b = 0; b < kMelBands; ++b)
        for (int t = 0; t < frames; ++t)
            target[static_cast<std::size_t>(b * frames + t)] = 0.01f * static_cast<float>(b);
    target[0] = 9.0f; // band 0, frame 0: clamped to 2.3
    const std::vector<float> d = targetDifference(target, measured, f0, frames);
    ASSERT_EQ(d.size(), target.size());
    for (int t = 0; t < frames; ++t)
        EXPECT_NEAR(d[static_cast<std::size_t>(40 * frames + t)], 0.4f, 1e-6f); // not blurred across bands
    // The clamped 2.3 adds 0.46 for each time it falls in the five-frame window. Mirroring repeats
    // the edge frame: frame 0 reads 1, 0, 0, 1, 2 and frame 1 reads 0, 0, 1, 2, 3, so both count
    // it twice; frame 2 counts it once and frame 3 not at all.
    const float expected[frames] = {0.92f, 0.92f, 0.46f, 0.0f};
    for (int t = 0; t < frames; ++t)
        EXPECT_NEAR(d[static_cast<std::size_t>(t)], expected[t], 1e-5f) << t;
}

TEST(StudioVoice, KeepsTheGuidesLevelAndSilence)
{
    for (const float amplitude : {0.05f, 0.6f})
    {
        VoiceFixture f(tone(22050, 220.0, amplitude));
        const std::vector<float> out = f.finish();
        ASSERT_EQ(out.size(), 22050u);
        // The tolerance scales with the amplitude, so the quiet guide is held to the same relative
        // accuracy as the loud one.
        EXPECT_NEAR(rmsOf(out), rmsOf(f.guides.slots[kSlot]), 1e-4f * amplitude);
        EXPECT_NE(out, f.guides.slots[kSlot]);
    }
    VoiceFixture silent(std::vector<float>(22050, 0.0f));
    const std::vector<float> out = silent.finish();
    ASSERT_EQ(out.size(), 22050u);
    // Matching the level of silence must not divide by zero; a NaN would fail this too.
    EXPECT_EQ(rmsOf(out), 0.0f);
}

TEST(StudioVoice, PartsFolderFileWithoutPhaseAndGuardComesBackAsItIs)
{
    VoiceFixture f(tone(22050, 220.0, 0.3f));
    // A stereo file at another rate and shorter than the guide: its samples count at the render's
    // rate, mixed to mono and padded.
    const std::vector<float> left = tone(20000, 330.0, 0.2f);
    std::filesystem::create_directories(f.temp.pathFor("parts"));
    // Both channels are equal, so the mono mix is `left` itself. Its 20000 samples are followed by
    // 2050 zeros.
    ASSERT_TRUE(writeWavFloat(f.temp.pathFor("parts/slot_12.wav"), {left, left}, 16000.0));
    f.context.partsFolder = f.temp.pathFor("parts");
    f.context.noPhase = true;
    f.context.noGuard = true;
    const std::vector<float> out = f.finish();
    ASSERT_EQ(out.size(), 22050u);
    std::vector<float> expected = left;
    expected.resize(22050, 0.0f);
    for (std::size_t i = 0; i < out.size(); i += 97)
        EXPECT_NEAR(out[i], expected[i], 1e-3f) << i;
    // The level is that of the file, at amplitude 0.2, and not that of the guide at 0.3.
    EXPECT_NEAR(rmsOf(out), rmsOf(expected), 1e-5f);

    f.context.partsFolder = f.temp.pathFor("nothing here"); // unreadable: the normal path
    EXPECT_NEAR(rmsOf(f.finish()), rmsOf(f.guides.slots[kSlot]), 1e-4f);
}

} // namespace
} // namespace torvalune::studio
