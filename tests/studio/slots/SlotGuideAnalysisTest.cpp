/*
 * Checks how analyseSlotGuide turns a slot's guide audio and prerender record into a part's
 * spectra, f0, pitch and lag, and how guideLagSteps compares two envelopes. The Guide fixture
 * joins a 220 Hz tone, a matching record and one part through a GuideAnalysisContext. A test
 * changes a few rows or pointers, runs the analysis and reads the part it filled in. Unless a test
 * asks otherwise the record's level is 0 throughout, so no frame counts as voiced until a row is
 * raised.
 */
#include "studio/slots/SlotGuideAnalysis.h"

#include "engine/offline/OfflinePrerender.h"
#include "engine/prerender/PhraseCache.h"
#include "settings/PhonemeTable.h"
#include "studio/StudioJob.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace torvalune::studio {
namespace {

constexpr int kSlot = 9;

// One second of guide at 44.1 kHz (86 spectrum frames) and a record of 101 rows at 100 per
// second; frame k reads row lround((512 k + 256) / 441).
struct Guide
{
    PhraseCache cache;
    PrerenderSlot record;
    std::array<const PrerenderSlot*, kSlotCount> records{};
    std::vector<StudioPart> parts;
    std::vector<float> lead = std::vector<float>(201, 0.0f);
    // Holds raw pointers to the members above, so a Guide must stay where it was built: a copy's
    // context would still point into the original.
    GuideAnalysisContext context;

    explicit Guide(std::uint8_t phoneme = 2, float level = 0.0f)
    {
        std::vector<float>& audio = cache.slots[kSlot];
        audio.resize(44100);
        for (std::size_t i = 0; i < audio.size(); ++i)
            audio[i] = 0.3f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 220.0 * static_cast<double>(i) / 44100.0));
        record.slot = kSlot;
        record.rowsPerSecond = 100.0;
        record.pitchHz.assign(101, 220.0f);
        record.level.assign(101, level);
        record.phoneme.assign(101, phoneme);
        records[kSlot] = &record;
        StudioPart part;
        part.slot = kSlot;
        parts.push_back(part);
        context.parts = &parts;
        context.guides = &cache;
        context.sampleRate = 44100.0;
        context.records = records.data();
        context.leadEnvelope = &lead;
    }

    const StudioPart& analyse()
    {
        analyseSlotGuide(context, 0);
        return parts[0];
    }
};

TEST(SlotGuideAnalysis, PitchFromTheRecordsVoicedLoudFrames)
{
    {
        SCOPED_TRACE("one voiced frame at 220 Hz: pitch 57 from frame 10 alone");
        Guide g;
        // Frame 10 reads this row, since (512 * 10 + 256) / 441 = 12.19 rounds to 12; frames 9 and
        // 11 give 11.03 and 13.35 and read silent rows.
        g.record.level[12] = 0.5f;
        const StudioPart& part = g.analyse();
        ASSERT_EQ(part.frameCount, 86);
        for (int k = 0; k < part.frameCount; ++k)
            EXPECT_EQ(part.f0[static_cast<std::size_t>(k)], k == 10 ? 220.0f : 0.0f) << k;
        EXPECT_FLOAT_EQ(part.pitch, 57.0f);
        EXPECT_TRUE(part.trackF0.empty());
        EXPECT_TRUE(part.guide44.empty());
        EXPECT_EQ(part.spectra.size(), 128u * 86u);
        EXPECT_EQ(part.loudnessDb.size(), 86u);
        EXPECT_EQ(part.guideEnvelope.size(), 201u);
    }
    {
        SCOPED_TRACE("two voiced notes: the upper median");
        Guide g;
        g.record.level[12] = 0.5f;
        // Row 24 is read by frame 20 alone (10496 / 441 = 23.80). The voiced pitches are then 57
        // and 69, and the higher one is expected rather than their mean of 63.
        g.record.level[24] = 0.5f;
        g.record.pitchHz[24] = 440.0f;
        EXPECT_FLOAT_EQ(g.analyse().pitch, 69.0f);
    }
    {
        SCOPED_TRACE("a sibilant at level 0.5 is unvoiced");
        Guide g(phonemeFromName("S"), 0.5f);
        const StudioPart& part = g.analyse();
        for (const float f : part.f0)
            EXPECT_EQ(f, 0.0f);
        // With no voiced frame to take a median from, the pitch is 60.
        EXPECT_EQ(part.pitch, 60.0f);
    }
    {
        SCOPED_TRACE("a vowel at level exactly 0.01 is unvoiced");
        Guide g(2, 0.01f);
        for (const float f : g.analyse().f0)
            EXPECT_EQ(f, 0.0f);
    }
}

TEST(SlotGuideAnalysis, WithoutARecordThePitchTrackerGivesThePitch)
{
    Guide g;
    // A null record leaves only the audio to find the pitch in, hence the tolerance of 0.3 around
    // 57 instead of an exact match.
    g.records[kSlot] = nullptr;
    const StudioPart& part = g.analyse();
    EXPECT_FALSE(part.trackF0.empty());
    EXPECT_EQ(part.trackF0.size(), part.trackClarity.size());
    EXPECT_NEAR(part.pitch, 57.0f, 0.3f);
}

TEST(SlotGuideAnalysis, LagSearch)
{
    std::vector<float> lead(200);
    // The second sine's phase grows with the square of i, so the curve does not repeat and a
    // shifted copy lines up at one lag only.
    for (std::size_t i = 0; i < lead.size(); ++i)
        lead[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)) + 0.5 * std::sin(0.05 * static_cast<double>(i) * i));
    auto shifted = [&lead](int d) {
        std::vector<float> g(lead.size());
        for (std::size_t i = 0; i < g.size(); ++i)
            g[i] = i >= static_cast<std::size_t>(d) ? lead[i - static_cast<std::size_t>(d)] : 0.0f;
        return g;
    };
    EXPECT_EQ(guideLagSteps(shifted(3), lead), 3);
    EXPECT_EQ(guideLagSteps(shifted(0), lead), 0);
    // A delay of 20 lies beyond the largest lag of 16, so only the bounds of the answer are fixed,
    // not its value.
    const int far = guideLagSteps(shifted(20), lead);
    EXPECT_GE(far, 0);
    EXPECT_LE(far, 16);
    // Flat envelopes: every correlation is -1 and d = 0 wins the tie.
    EXPECT_EQ(guideLagSteps(std::vector<float>(200, -3.0f), lead), 0);
    // Fewer than 10 values to compare leave the lag at 0.
    EXPECT_EQ(guideLagSteps(std::vector<float>(9, 1.0f), lead), 0);

    Guide g;
    g.lead = lead;
    g.cache.slots[kSlot].assign(44100, 0.0f); // a silent guide
    const StudioPart& part = g.analyse();
    EXPECT_EQ(part.lagSeconds, 0.0);
    EXPECT_EQ(part.pitch, 60.0f);
}

TEST(SlotGuideAnalysis, ProgressOnlyWhenAsked)
{
    for (const bool report : {false, true})
    {
        Guide g;
        // The second part is never analysed. One finished part moves the progress from 0.2 to 0.24
        // and the count to 1; without reportProgress both stay at 0, although the pointers are
        // set.
        g.parts.push_back(g.parts[0]);
        std::atomic<int> done{0};
        StudioProgress progress;
        g.context.done = &done;
        g.context.progress = &progress;
        g.context.reportProgress = report;
        g.context.progressStart = 0.2f;
        analyseSlotGuide(g.context, 0);
        EXPECT_FLOAT_EQ(progress.progress.load(), report ? 0.24f : 0.0f);
        EXPECT_EQ(done.load(), report ? 1 : 0);
    }
}

} // namespace
} // namespace torvalune::studio
