#include "engine/voice/revoicing/LeadInput.h"

#include "engine/voice/VoiceFixtures.h"
#include "support/AllocationCounter.h"
#include "support/LockCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace torvalune {
namespace {

using test::constantPitch;
using test::feedLead;

// The voiced marks of the lead, in order.
std::vector<PitchMark> voicedMarks(const LeadInput& lead)
{
    std::vector<PitchMark> out;
    const std::int64_t first = std::max<std::int64_t>(0, lead.marksWritten - LeadInput::kMarkCount);
    for (std::int64_t m = first; m < lead.marksWritten; ++m)
    {
        const PitchMark& mark = lead.marks[static_cast<std::size_t>(m & (LeadInput::kMarkCount - 1))];
        if (mark.voiced)
            out.push_back(mark);
    }
    return out;
}

TEST(LeadInput, MarksFollowEachPeriodAtTheSamePhase)
{
    struct Case
    {
        const char* name;
        double f0;
        bool pulse;
    };
    for (const Case& c : {Case{"sine 220 Hz", 220.0, false}, Case{"vowel 220 Hz", 220.0, true},
                          Case{"vowel 110 Hz", 110.0, true}})
    {
        SCOPED_TRACE(c.name);
        LeadInput lead;
        lead.prepare(48000.0, 192);
        const std::size_t length = 48000;
        const std::vector<float> x = c.pulse ? test::pulseVowelLead(c.f0, length) : test::sineLead(c.f0, length);
        feedLead(lead, x, constantPitch(static_cast<float>(c.f0)));

        const std::vector<PitchMark> marks = voicedMarks(lead);
        const double period = 48000.0 / c.f0;
        ASSERT_GT(marks.size(), static_cast<std::size_t>(0.8 * length / period));
        // Marks reach close to the newest analysed hop.
        EXPECT_GT(marks.back().position, static_cast<double>(length) - 0.05 * 48000.0);

        // Spacing about one period; the phase of the cycle stays put (skipping the onset mark).
        double phaseSin = 0.0, phaseCos = 0.0;
        for (std::size_t i = 1; i < marks.size(); ++i)
        {
            if (i > 1)
            {
                EXPECT_NEAR(marks[i].position - marks[i - 1].position, period, 0.03 * period) << "mark " << i;
            }
            EXPECT_FLOAT_EQ(marks[i].period, static_cast<float>(period));
            const double phase = 2.0 * std::numbers::pi * std::fmod(marks[i].position, period) / period;
            phaseSin += std::sin(phase);
            phaseCos += std::cos(phase);
        }
        const double coherence = std::hypot(phaseSin, phaseCos) / static_cast<double>(marks.size() - 1);
        EXPECT_GT(coherence, 0.98);
        const double mean = (marks.back().position - marks[1].position) / static_cast<double>(marks.size() - 2);
        EXPECT_NEAR(mean, period, 0.002 * period);
    }
}

TEST(LeadInput, OctaveAndTwelfthJumpsAreHeldOtherJumpsTakenAtOnce)
{
    // 48 kHz, hop 192: an octave or twelfth away is held for ceil(48000 x 0.05 / 192) = 13 hops.
    struct Case
    {
        const char* name;
        float jumpHz;
        int heldHops;
    };
    for (const Case& c : {Case{"octave up", 440.0f, 13}, Case{"octave down", 110.0f, 13},
                          Case{"twelfth up", 660.0f, 13}, Case{"fifth up (1.5)", 330.0f, 0}})
    {
        SCOPED_TRACE(c.name);
        LeadInput lead;
        lead.prepare(48000.0, 192);
        std::int64_t hop = 0;
        for (; hop < 20; ++hop)
            lead.pushFrame(hop, 220.0f, 0.9f, 0.1f, false);
        const std::int64_t jump = hop;
        for (; hop < jump + 20; ++hop)
            lead.pushFrame(hop, c.jumpHz, 0.9f, 0.1f, false);
        for (std::int64_t h = jump; h < jump + 20; ++h)
            EXPECT_FLOAT_EQ(lead.pitchAt(static_cast<double>(h * 192)).pitchHz, h - jump < c.heldHops ? 220.0f : c.jumpHz)
                << "hop " << h - jump;
    }

    // An unvoiced stretch longer than (int)(0.1 x 48000 / 192) = 25 hops forgets the held pitch.
    for (const auto& [gap, expected] : {std::pair{25, 220.0f}, std::pair{26, 440.0f}})
    {
        LeadInput lead;
        lead.prepare(48000.0, 192);
        std::int64_t hop = 0;
        for (; hop < 10; ++hop)
            lead.pushFrame(hop, 220.0f, 0.9f, 0.1f, false);
        for (int k = 0; k < gap; ++k, ++hop)
            lead.pushFrame(hop, 0.0f, 0.0f, 0.01f, false);
        lead.pushFrame(hop, 440.0f, 0.9f, 0.1f, false);
        EXPECT_FLOAT_EQ(lead.pitchAt(static_cast<double>(hop * 192)).pitchHz, expected) << "gap " << gap;
    }
}

TEST(LeadInput, RecordsBeforeTheFirstAndAcrossGaps)
{
    LeadInput lead;
    lead.prepare(48000.0, 192);
    for (const double at : {0.0, -1000.0, 1e9, std::numeric_limits<double>::quiet_NaN()})
    {
        const PitchRecord r = lead.pitchAt(at);
        EXPECT_EQ(r.pitchHz, 0.0f);
        EXPECT_EQ(r.clarity, 0.0f);
        EXPECT_EQ(r.level, 0.0f);
        EXPECT_EQ(r.weak, 0);
    }
    EXPECT_EQ(lead.medianNote(), 60.0f);

    // Hops 1..15 skipped are filled with the next record; a jump of 17 hops leaves its gap empty.
    lead.pushFrame(-1, 300.0f, 0.9f, 0.5f, false);
    EXPECT_EQ(lead.lastRecord, -1);
    lead.pushFrame(0, 220.0f, 0.9f, 0.2f, false);
    lead.pushFrame(16, 220.0f, 0.8f, 0.3f, true);
    lead.pushFrame(33, 220.0f, 0.7f, std::numeric_limits<float>::infinity(), false);
    EXPECT_FLOAT_EQ(lead.pitchAt(8 * 192).level, 0.3f);
    EXPECT_EQ(lead.pitchAt(8 * 192).weak, 1);
    EXPECT_EQ(lead.pitchAt(25 * 192).pitchHz, 0.0f);
    EXPECT_EQ(lead.pitchAt(33 * 192).level, 0.0f) << "a non-finite level is 0";
    // Rounded to the nearest hop, limited to the newest.
    EXPECT_FLOAT_EQ(lead.pitchAt(16 * 192 + 95).clarity, 0.8f);
    EXPECT_EQ(lead.pitchAt(16 * 192 + 96).clarity, 0.0f);
    EXPECT_FLOAT_EQ(lead.pitchAt(1e12).clarity, 0.7f);
    // The oldest record kept is the newest less 4095: hop 0's slot still holds hop 0, but it is
    // no longer read.
    lead.pushFrame(5000, 220.0f, 0.6f, 0.1f, false);
    ASSERT_FLOAT_EQ(lead.records[0].clarity, 0.9f);
    EXPECT_EQ(lead.pitchAt(0).clarity, 0.0f);
    EXPECT_FLOAT_EQ(lead.pitchAt(5000 * 192 - 4095 * 192).clarity, 0.0f);

    // Three hops in four at 220 Hz (A3 = 57), one at 330 Hz (E4 = 64): the median is A3; the
    // other way round, E4.
    for (const auto& [share, expected] : {std::pair{3, 57.0f}, std::pair{1, 64.0f}})
    {
        LeadInput sung;
        sung.prepare(48000.0, 192);
        for (std::int64_t h = 0; h < 400; ++h)
            sung.pushFrame(h, h % 4 < share ? 220.0f : 330.0f, 0.9f, 0.1f, false);
        EXPECT_EQ(sung.medianNote(), expected) << share;
    }
}

TEST(LeadInput, PushCleansSamplesAndTracksTheLevelPeak)
{
    LeadInput lead;
    lead.prepare(48000.0, 192);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> x{0.5f, nan, 10.0f, -10.0f, std::numeric_limits<float>::infinity()};
    lead.push(x.data(), static_cast<std::int32_t>(x.size()));
    EXPECT_EQ(lead.written, 5);
    EXPECT_EQ(lead.raw[0], 0.5f);
    EXPECT_EQ(lead.raw[1], 0.0f);
    EXPECT_EQ(lead.raw[2], 4.0f);
    EXPECT_EQ(lead.raw[3], -4.0f);
    EXPECT_EQ(lead.raw[4], 0.0f);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_TRUE(std::isfinite(lead.filtered[i]));

    // A voiced hop raises the peak to its level; it decays at 0.5 dB per second to a fifth of the
    // loudest voiced level; an unvoiced hop counts double once voicing was heard.
    lead.pushFrame(0, 220.0f, 0.9f, 0.5f, false);
    EXPECT_FLOAT_EQ(lead.levelPeak, 0.5f * lead.levelDecay);
    for (std::int64_t h = 1; h < 250 * 60; ++h)
        lead.pushFrame(h, 0.0f, 0.0f, 0.001f, false);
    EXPECT_FLOAT_EQ(lead.levelPeak, 0.1f);
    lead.pushFrame(250 * 60, 0.0f, 0.0f, 0.2f, false);
    EXPECT_FLOAT_EQ(lead.levelPeak, 0.4f * lead.levelDecay);

    // The band filters follow 1.4 f0 within 90..1500 Hz, past a 4 % change.
    for (const auto& [f0, band] : {std::pair{220.0f, 300.0f}, std::pair{250.0f, 350.0f}, std::pair{255.0f, 350.0f}, std::pair{40.0f, 90.0f},
                                   std::pair{2000.0f, 1500.0f}})
    {
        lead.pushFrame(lead.lastRecord + 1, f0, 0.9f, 0.1f, false);
        lead.pushFrame(lead.lastRecord + 1, 0.0f, 0.0f, 0.0f, false);
        for (int k = 0; k < 30; ++k) // let the octave hold go
            lead.pushFrame(lead.lastRecord + 1, 0.0f, 0.0f, 0.0f, false);
        EXPECT_FLOAT_EQ(lead.bandHz, band) << f0;
    }
}

TEST(LeadInput, MarksNeverLagFarBehindAndBreathsStayWeak)
{
    LeadInput lead;
    lead.prepare(48000.0, 192);
    // 3 s of lead without analysis, then one unvoiced breath hop at the end.
    const std::vector<float> silence(3 * 48000, 0.0f);
    lead.push(silence.data(), static_cast<std::int32_t>(silence.size()));
    lead.pushFrame(lead.written / 192 - 1, 0.0f, 0.0f, 0.01f, true);
    lead.markPitch();
    ASSERT_GT(lead.marksWritten, 0);
    const PitchMark& first = lead.marks[0];
    EXPECT_GE(first.position, static_cast<double>(lead.written - 3 - LeadInput::kMaxMarkLag));
    EXPECT_FALSE(first.voiced);
    EXPECT_FALSE(first.weak) << "its hop has no record";
    EXPECT_FLOAT_EQ(first.period, 240.0f);
    const PitchMark& last = lead.marks[static_cast<std::size_t>(lead.marksWritten - 1)];
    EXPECT_LE(last.position + 240.0, static_cast<double>(lead.written - 3));
    EXPECT_TRUE(last.weak) << "the breath hop";
}

TEST(LeadInput, AudioThreadCallsNeitherAllocateNorLock)
{
    LeadInput lead;
    lead.prepare(48000.0, 192);
    const std::vector<float> x = test::pulseVowelLead(150.0, 24000);
    test::AllocationScope allocations;
    test::LockScope locks;
    std::int64_t hops = 0;
    for (std::size_t at = 0; at + 128 <= x.size(); at += 128)
    {
        lead.push(x.data() + at, 128);
        for (; (hops + 1) * 192 <= lead.written; ++hops)
            lead.pushFrame(hops, hops % 50 < 40 ? 150.0f : 0.0f, 0.9f, 0.1f, false);
        lead.markPitch();
        static_cast<void>(lead.pitchAt(static_cast<double>(at)));
        static_cast<void>(lead.medianNote());
    }
    EXPECT_EQ(allocations.allocations(), 0u);
    EXPECT_EQ(allocations.deallocations(), 0u);
    EXPECT_EQ(locks.locks(), 0u);
    EXPECT_GT(lead.marksWritten, 60);
}

} // namespace
} // namespace torvalune
