/*
 * Pins how the engine cuts an input stream into work, mostly by driving it through EngineHarness
 * and reading its counters through EngineTestAccess. Input arrives in calls of arbitrary length,
 * is split into sub-blocks of at most the prepared size, and is consumed in fixed steps once
 * enough samples have gathered. Audio, MIDI events, the beat grid and a new seed are therefore
 * checked against stream positions, not against call boundaries. The remaining tests cover the
 * states around processing: before prepare, repeated prepare, and reset.
 */
#include "engine/core/EngineHarness.h"

#include "banks/DevelopmentBank.h"
#include "support/EngineTestAccess.h"

#include <cstring>
#include <limits>

namespace torvalune {
namespace {

using Access = EngineTestAccess;
using test::Channels;
using test::EngineHarness;

// The harness is bypassed because only prepare matters here; no audio is processed, so every value
// follows from rate and block alone.
TEST(EngineFrame, SizesAndLatencyFollowRateAndBlock)
{
    struct Case
    {
        double rate;
        std::int32_t block;
        std::int32_t hop, chunk, step, lookahead, span, spread;
        std::size_t ring;
        std::int32_t latency;
    };
    // Latency is lookahead plus step plus spread, and spread is what a step exceeds the sub-block
    // by. At 48 kHz with block 64 the spread is 128 - 64 = 64 and the latency 4320 + 128 + 64 =
    // 4512. The pair 60000.0 and 60000.5 brackets the rate above which chunk and step double. The
    // 3000 Hz row has a hop of 16, although the 4 ms that fit the other rows would give 12.
    const Case cases[] = {
        {48000.0, 512, 192, 32, 128, 4320, 960, 0, 1024, 4448},
        {48000.0, 64, 192, 32, 128, 4320, 960, 64, 512, 4512},
        {48000.0, 0, 192, 32, 128, 4320, 960, 127, 512, 4575},
        {60000.0, 512, 240, 32, 128, 5400, 1200, 0, 1024, 5528},
        {60000.5, 512, 240, 64, 256, 5400, 1200, 0, 2048, 5656},
        {96000.0, 512, 384, 64, 256, 8640, 1920, 0, 2048, 8896},
        {44100.0, 128, 176, 32, 128, 3969, 880, 0, 512, 4097},
        {3000.0, 2048, 16, 32, 128, 270, 80, 0, 4096, 398},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, block " << c.block);
        ChoirEngine engine;
        engine.prepare(c.rate, c.block);
        EXPECT_EQ(Access::analysisHop(engine), c.hop);
        EXPECT_EQ(engine.voiceChunk(), c.chunk);
        EXPECT_EQ(Access::stepSize(engine), c.step);
        EXPECT_EQ(Access::lookahead(engine), c.lookahead);
        EXPECT_EQ(Access::analysisSpan(engine), c.span);
        // A prepared block of 0 counts as 1, which is why its row has a spread of 128 - 1 = 127.
        EXPECT_EQ(Access::subBlock(engine), std::max(1, c.block));
        EXPECT_EQ(Access::spreadSamples(engine), c.spread);
        EXPECT_EQ(Access::ringLength(engine), c.ring);
        EXPECT_EQ(engine.latencySamples(), c.latency);
    }
}

// Where a lead sample of the input shows up on the two lead channels.
TEST(EngineFrame, LeadImpulseReachesLeadChannelsAfterTheLatency)
{
    struct Case
    {
        std::int32_t maxBlock;
        std::int32_t block;
        float impulse;
        float expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The rows pair the prepared size with call sizes that divide it, do not divide it, or exceed
    // it. Finite input beyond 4 in magnitude is limited to 4 with its sign kept, while NaN and
    // infinity come out as silence instead of spreading into neighbouring samples.
    const Case cases[] = {
        {512, 512, 0.5f, 0.5f}, {512, 100, 10.0f, 4.0f}, {512, 1000, -10.0f, -4.0f},
        {64, 64, 0.5f, 0.5f},   {64, 17, nan, 0.0f},     {512, 512, inf, 0.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "maxBlock " << c.maxBlock << ", block " << c.block << ", impulse " << c.impulse);
        EngineHarness h(48000.0, c.maxBlock);
        // The input has to outlast the impulse's arrival: with 64 prepared it lands at 1000 + 4512
        // = 5512, still inside 6000 samples.
        std::vector<float> lead(6000, 0.0f);
        lead[1000] = c.impulse;
        const Channels out = h.run(lead, c.block);
        const std::size_t at = 1000 + static_cast<std::size_t>(h.engine->latencySamples());
        // The Choir pair carries the lead at full lead gain, above 0.95 through the soft clipper.
        const float a = std::fabs(c.expected);
        // For the limited value 4 the tanh argument is (4 - 0.95) / 0.05 = 61, so the mix channels
        // carry 1.0 while the lead channels keep 4. An impulse of 0.5 stays below the knee and
        // passes unchanged.
        const float mixed = a > 0.95f ? std::copysign(0.95f + 0.05f * std::tanh((a - 0.95f) / 0.05f), c.expected) : c.expected;
        for (std::size_t ch = 0; ch < out.size(); ++ch)
            for (std::size_t i = 0; i < out[ch].size(); ++i)
            {
                // Channels 0 and 1 are the mix, 2 to 11 the sections, 12 and 13 the lead. The
                // sections must stay silent because no phrase cache has been handed over.
                const float want = i != at ? 0.0f : (ch >= 12 ? c.expected : (ch < 2 ? mixed : 0.0f));
                ASSERT_FLOAT_EQ(out[ch][i], want) << "channel " << ch << " sample " << i;
            }
    }
}

TEST(EngineFrame, ZeroSampleCallTakesSettingsTransportAndEventsAndWritesNothing)
{
    EngineHarness h;
    std::vector<float> lead(300, 0.1f);
    h.process(lead.data(), 300);
    float sentinel = 7.0f;
    // All the output pointers share one float, so a write to any channel would change the
    // sentinel.
    std::array<float*, ChoirEngine::kChannelCount> outputs{};
    outputs.fill(&sentinel);
    h.settings.human = 0.25f;
    h.playhead.timeSamples = 10000;
    const MidiEvent events[] = {{5, kMidiNoteOn, 64, 90}};
    h.process(nullptr, 0, outputs.data(), events, 1);
    EXPECT_EQ(sentinel, 7.0f);
    EXPECT_EQ(Access::inputPosition(*h.engine), 300);
    EXPECT_EQ(Access::incomingSettings(*h.engine).human, 0.25f);
    // The offset is host time minus stream position, so the jump to 10000 at input position 300
    // must give 9700 even though no sample came with it.
    EXPECT_EQ(Access::hostOffset(*h.engine), 10000 - 300);
    ASSERT_EQ(Access::eventCount(*h.engine), 1);
    EXPECT_EQ(Access::event(*h.engine, 0).position, 300); // clamped into the empty sub-block
    EXPECT_EQ(Access::event(*h.engine, 0).note, 64);
}

// Blocks above the sub-block size are split; events follow their piece, clamped into it.
TEST(EngineFrame, SplitBlockPlacesEventsInTheirPieces)
{
    EngineHarness h;
    std::vector<float> lead(1000, 0.0f);
    // The list covers both clamps and both sides of the cut at 512: offset -5 moves to 0, while
    // 1000 and 5000 move to 999, the last sample of the call.
    const MidiEvent events[] = {
        {-5, kMidiNoteOff, 60, 0}, {0, kMidiNoteOn, 61, 100}, {511, kMidiNoteOn, 62, 100},
        {512, kMidiNoteOn, 63, 100}, {700, kMidiNoteOn, 64, 100}, {1000, kMidiNoteOff, 64, 0},
        {5000, kMidiAllNotesOff, 0, 0},
    };
    h.process(lead.data(), 1000, nullptr, events, 7);
    const std::int64_t expected[][2] = {{60, 0}, {61, 0}, {62, 511}, {63, 512}, {64, 700}, {64, 999}, {0, 999}};
    // The steps of the block took the events due before their end; the rest wait in order.
    int first = 0;
    // An event is gone once mixing has passed its position. If mixing stands at 896, seven steps
    // of 128, the five events up to position 700 are taken and the two at 999 remain.
    while (first < 7 && expected[first][1] < Access::mixedPosition(*h.engine))
        ++first;
    ASSERT_LT(first, 6) << "the events clamped to the block end must still wait";
    ASSERT_EQ(Access::eventCount(*h.engine), 7 - first);
    for (int i = first; i < 7; ++i)
    {
        EXPECT_EQ(Access::event(*h.engine, i - first).note, expected[i][0]) << i;
        EXPECT_EQ(Access::event(*h.engine, i - first).position, expected[i][1]) << i;
    }
}

TEST(EngineFrame, EventFifoKeepsTheFirst512)
{
    EngineHarness h;
    std::vector<MidiEvent> events(600);
    for (std::size_t i = 0; i < events.size(); ++i)
        events[i].note = static_cast<std::uint8_t>(i % 128);
    std::vector<float> lead(2048, 0.0f);
    h.process(lead.data(), 1, nullptr, events.data(), 600); // no step yet takes them
    ASSERT_EQ(Access::eventCount(*h.engine), 512);
    // The note number shows which end was dropped: entry 511 carries 511 % 128 = 127, whereas
    // keeping the newest 512 would leave 599 % 128 = 87 there.
    EXPECT_EQ(Access::event(*h.engine, 511).note, 511 % 128);
    h.process(lead.data(), 1, nullptr, events.data(), 600); // full: dropped
    EXPECT_EQ(Access::eventCount(*h.engine), 512);
    EXPECT_EQ(Access::event(*h.engine, 511).note, 511 % 128);
    h.process(lead.data(), 2048); // the steps take every due event
    EXPECT_EQ(Access::eventCount(*h.engine), 0);
}

// A long block cut into pieces keeps one beat grid: each piece's quarter-note position moves
// with it instead of repeating the block's.
TEST(EngineFrame, SplitPiecesKeepTheBeatGridAnchor)
{
    // At 120 bpm a quarter note lasts 24000 samples, so the second piece of 512 starts at 10 + 512
    // / 24000, about 10.021. Were it given 10.0 again, it would look like a host jump and move the
    // anchor away from sample 0.
    EngineHarness h;
    h.playhead.tempoValid = 1;
    h.playhead.bpm = 120.0;
    h.playhead.ppqPosition = 10.0;
    h.playhead.ppqBarStart = 8.0;
    h.playhead.timeSamples = 96000;
    std::vector<float> lead(2048, 0.0f);
    h.process(lead.data(), 2048);
    const BeatGrid& grid = Access::beatGrid(*h.engine);
    ASSERT_TRUE(grid.valid);
    EXPECT_EQ(grid.anchorSample, 0);
    EXPECT_EQ(grid.anchorPpq, 10.0);
    EXPECT_EQ(grid.barStartPpq, 8.0);
    EXPECT_EQ(Access::hostOffset(*h.engine), 96000);

    // The next block continues the grid; a jump of the host re-anchors it.
    h.playhead.ppqPosition = 10.0 + 2048.0 / 24000.0;
    h.process(lead.data(), 512);
    EXPECT_EQ(Access::beatGrid(*h.engine).anchorSample, 0);
    h.playhead.ppqPosition = 40.0;
    // A numerator of 0 must be raised to 1 when the grid is anchored anew, here at 2048 + 512 =
    // 2560 samples.
    h.playhead.timeSigNumerator = 0;
    h.process(lead.data(), 512);
    EXPECT_EQ(Access::beatGrid(*h.engine).anchorSample, 2560);
    EXPECT_EQ(Access::beatGrid(*h.engine).anchorPpq, 40.0);
    EXPECT_EQ(Access::beatGrid(*h.engine).numerator, 1);
}

// An engine playing a phrase cache of a few impulse tracks through the stage, from position 0.
void playImpulseCache(EngineHarness& h)
{
    // The order matters: the key depends on the performance the engine has taken, so that is
    // learned first. A further step then lets the engine take the cache, and the reset rewinds the
    // stream without discarding it. Host time returns to 0 as well, to line up with the cache's
    // start offset.
    const std::uint64_t key = h.learnPerformance();
    h.engine->setPhraseCache(test::impulseCache(key, 0, 20000,
                                                {{0, 2000, 0.7f}, {26, 5100, -0.4f}, {51, 9000, 0.6f}, {73, 12345, 0.3f}}),
                             150);
    h.step();
    h.engine->resetEngine();
    h.playhead.timeSamples = 0;
}

// One input in different host block sizes gives the same output; a smaller prepared block adds
// exactly spreadSamples of delay. The choir plays a phrase cache through the stage meanwhile.
TEST(EngineFrame, OutputDoesNotDependOnTheBlockPartition)
{
    const std::vector<float> lead = test::testLead(24000);
    EngineHarness reference;
    playImpulseCache(reference);
    const Channels expected = reference.run(lead, 512);
    ASSERT_TRUE(Access::usePrerendered(*reference.engine));
    // With 512 prepared the spread is 0, so these runs must match the reference bit for bit,
    // without any shift. Blocks of 1 make a step gather over 128 calls.
    for (const std::int32_t block : {100, 1000, 1})
    {
        SCOPED_TRACE(block);
        EngineHarness h;
        playImpulseCache(h);
        const Channels out = h.run(lead, block);
        for (std::size_t c = 0; c < out.size(); ++c)
            ASSERT_EQ(0, std::memcmp(out[c].data(), expected[c].data(), out[c].size() * sizeof(float))) << "channel " << c;
    }
    for (const std::int32_t block : {64, 5})
    {
        SCOPED_TRACE(testing::Message() << "prepared with 64, blocks of " << block);
        EngineHarness h(48000.0, 64);
        playImpulseCache(h);
        const std::size_t shift = static_cast<std::size_t>(Access::spreadSamples(*h.engine));
        ASSERT_EQ(shift, 64u);
        const Channels out = h.run(lead, block);
        for (std::size_t c = 0; c < out.size(); ++c)
        {
            for (std::size_t i = 0; i < shift; ++i)
                ASSERT_EQ(out[c][i], 0.0f);
            // The last 64 reference samples have no counterpart in the delayed output, so the
            // comparison is shortened by the shift.
            ASSERT_EQ(0, std::memcmp(out[c].data() + shift, expected[c].data(), (out[c].size() - shift) * sizeof(float)))
                << "channel " << c;
        }
    }
    // The lead and every section carry something, so the comparison is not between silences.
    EXPECT_NE(*std::max_element(expected[12].begin(), expected[12].end()), 0.0f);
    for (std::size_t c = 2; c < 12; ++c)
        EXPECT_LT(test::firstSound(expected[c]), expected[c].size()) << "channel " << c;
}

TEST(EngineFrame, PrepareInstallsTheDevelopmentBankOnlyWithoutABank)
{
    ChoirEngine plain;
    plain.prepare(48000.0, 512);
    ASSERT_NE(plain.bank(), nullptr);
    const SingerSourceBank* first = plain.bank();
    EXPECT_EQ(first->sectionSingers[0].size(), 12u);
    plain.prepare(44100.0, 256);
    // The pointer itself is compared, since a rebuilt bank with equal contents would otherwise go
    // unnoticed.
    EXPECT_EQ(plain.bank(), first);

    ChoirEngine handed;
    auto mine = makeDevelopmentBank(3, 7);
    mine->name = "Mine";
    handed.adoptBank(std::move(mine));
    handed.prepare(48000.0, 512);
    ASSERT_NE(handed.bank(), nullptr);
    EXPECT_EQ(handed.bank()->name, "Mine");
    handed.prepare(48000.0, 512);
    EXPECT_EQ(handed.bank()->name, "Mine");
}

TEST(EngineFrame, ProcessBeforePrepareIsSilent)
{
    ChoirEngine engine;
    ChoirSettings settings;
    // The output starts at 5.0, so silence here proves that the unprepared engine wrote zeros and
    // did not merely return. The other channel pointers stay null.
    std::vector<float> lead(64, 1.0f), out(64, 5.0f);
    std::array<float*, ChoirEngine::kChannelCount> outputs{};
    outputs[12] = out.data();
    engine.process(lead.data(), nullptr, outputs.data(), 64, &settings, nullptr, 0, PlayheadInfo{});
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 0.0f);
}

TEST(EngineFrame, ChangedSeedRebuildsTheIdentitiesAtTheNextStep)
{
    EngineHarness h;
    EXPECT_EQ(Access::identitySeed(*h.engine), h.settings.seed);
    h.settings.seed = 99;
    std::vector<float> lead(100, 0.0f);
    // Two calls of 100 samples straddle one step of 128: the first leaves it incomplete, the
    // second brings the total to 200 and completes it.
    h.process(lead.data(), 100);
    EXPECT_NE(Access::identitySeed(*h.engine), 99u); // no step completed yet
    h.process(lead.data(), 100);
    EXPECT_EQ(Access::identitySeed(*h.engine), 99u);
}

TEST(EngineFrame, ResetReturnsToSilenceAtZeroAndKeepsWhatWasHandedOver)
{
    EngineHarness h;
    h.engine->setPerformance(nullptr);
    h.engine->adoptPhraseCache(std::make_unique<PhraseCache>());
    // Both runs are longer than the latency of 4448 samples. The first thus ends with the lead
    // audible, and the second would reveal input left in the delay.
    std::vector<float> lead(6000, 0.5f);
    const Channels before = h.run(lead, 512);
    ASSERT_EQ(before[12].back(), 0.5f);
    const SingerSourceBank* bank = h.engine->bank();
    const CapturedPerformance* performance = h.engine->performance();
    const PhraseCache* cache = Access::phraseCache(*h.engine);
    ASSERT_NE(cache, nullptr);
    {
        test::AllocationScope scope;
        h.engine->resetEngine();
        EXPECT_EQ(scope.allocations() + scope.deallocations(), 0u);
    }
    EXPECT_EQ(Access::inputPosition(*h.engine), 0);
    EXPECT_EQ(Access::mixedPosition(*h.engine), 0);
    EXPECT_EQ(h.engine->bank(), bank);
    EXPECT_EQ(h.engine->performance(), performance);
    EXPECT_EQ(Access::phraseCache(*h.engine), cache);
    // The delayed lead starts again from silence: nothing of the earlier input comes out.
    std::vector<float> silence(6000, 0.0f);
    const Channels after = h.run(silence, 512);
    EXPECT_EQ(*std::max_element(after[12].begin(), after[12].end()), 0.0f);
}

} // namespace
} // namespace torvalune
