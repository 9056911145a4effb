/*
 * Checks the pitch tracker that turns a whole recording into one frequency and one clarity value
 * per 10 ms frame. The tests cover frame counts and unusable input, then compare a synthetic glide
 * with its exact curve at three sample rates.
 */
#include "analysis/analyser/RecordingPitchTrack.h"

#include "analysis/fixtures/SyntheticVoice.h"

#include <gtest/gtest.h>

namespace torvalune {
namespace {

TEST(RecordingPitchTrack, FrameCountsAndEmptyInputs)
{
    // Filled beforehand, so that a cleared output can be told from an untouched one.
    std::vector<float> f0{1.0f}, clarity{1.0f};
    trackPitch({}, 48000.0, f0, clarity);
    EXPECT_TRUE(f0.empty());
    EXPECT_TRUE(clarity.empty());
    trackPitch({0.5f, 0.5f}, 48000.0, f0, clarity); // shorter than one 16 kHz sample
    EXPECT_TRUE(f0.empty());
    trackPitch(std::vector<float>(480, 0.1f), 0.0, f0, clarity);
    EXPECT_TRUE(f0.empty());

    struct Case
    {
        double rate;
        std::size_t samples;
        std::size_t frames;
    };
    // A frame is 160 samples at 16 kHz and the count is rounded up: 16001 samples give 101, and
    // 100 samples at 48 kHz, about 33 after conversion, give 1.
    for (const Case c : {Case{48000.0, 48000, 100}, Case{44100.0, 44100, 100}, Case{16000.0, 16001, 101},
                         Case{48000.0, 100, 1}})
    {
        trackPitch(std::vector<float>(c.samples, 0.0f), c.rate, f0, clarity);
        EXPECT_EQ(f0.size(), c.frames) << c.rate;
        EXPECT_EQ(clarity.size(), c.frames) << c.rate;
        for (float v : f0)
            EXPECT_EQ(v, 0.0f); // silence: peak 0
    }
}

TEST(RecordingPitchTrack, FollowsAGlide)
{
    for (const double rate : {48000.0, 44100.0, 16000.0})
    {
        test::SyntheticVoice v(rate);
        v.silence(0.3);
        v.sine(1.0, 200.0, 400.0, 0.4);
        v.silence(0.3);
        std::vector<float> f0, clarity;
        trackPitch(v.samples(), rate, f0, clarity);
        ASSERT_EQ(f0.size(), 160u) << rate;
        for (int i = 0; i < 25; ++i)
            EXPECT_EQ(f0[static_cast<std::size_t>(i)], 0.0f) << rate << " " << i;
        for (int i = 40; i < 120; i += 10)
        {
            // The tone starts at frame 30 and rises one octave in 100 frames, so frame 80 expects
            // about 283 Hz.
            const double expected = 200.0 * std::pow(2.0, (i - 30) / 100.0);
            EXPECT_NEAR(f0[static_cast<std::size_t>(i)], expected, expected * 0.02) << rate << " frame " << i;
            EXPECT_GT(clarity[static_cast<std::size_t>(i)], 0.9f);
        }
        EXPECT_EQ(f0[150], 0.0f);
    }
}

} // namespace
} // namespace torvalune
